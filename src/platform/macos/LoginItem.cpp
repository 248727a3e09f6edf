#include "platform/LoginItem.h"

namespace quorvel::platform::LoginItem {

// The login item belongs to ServiceManagement (SMAppService.mainAppService), which needs the app bundle's
// Objective-C side; until that is built, changing it reports why nothing changed.
Result<void> set(bool, const std::string&) {
    return Error("The login item can only be changed from the app bundle's ServiceManagement registration.");
}

std::string entryPath() {
    return {};
}

} // namespace quorvel::platform::LoginItem
