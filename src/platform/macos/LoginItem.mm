#include "platform/LoginItem.h"

#include "base/Log.h"

#import <Foundation/Foundation.h>
#import <ServiceManagement/ServiceManagement.h>

namespace quorvel::platform::LoginItem {

namespace {

Error failure(const char* doing, NSError* error) {
    NSString* reason = error ? error.localizedDescription : nil;
    return Error(std::string(doing) + ": " + (reason ? reason.UTF8String : "the system gave no reason") +
                 ".");
}

} // namespace

// The system keeps the login item of the app bundle itself (ServiceManagement's main app service), so the
// executable's path is not needed.
Result<void> set(bool enabled, const std::string&) {
    @autoreleasepool {
        SMAppService* service = [SMAppService mainAppService];
        const SMAppServiceStatus status = service.status;
        NSError* error = nil;
        if (!enabled) {
            if (status == SMAppServiceStatusNotRegistered || status == SMAppServiceStatusNotFound)
                return {};
            if (![service unregisterAndReturnError:&error])
                return failure("Could not remove Quorvel from the login items", error);
            return {};
        }
        // Registered again even when the system reports it enabled: after an older copy of the same app
        // goes to the Trash, this copy is the one that should start.
        if (![service registerAndReturnError:&error] && error.code != kSMErrorAlreadyRegistered)
            return failure("Could not add Quorvel to the login items", error);
        if (service.status == SMAppServiceStatusRequiresApproval) {
            // Registered, but the system waits for the user to allow it; its own page is where that is done.
            Log::write("the login item waits for approval in System Settings › General › Login Items");
            [SMAppService openSystemSettingsLoginItems];
        }
        return {};
    }
}

std::string entryPath() {
    return {};
}

} // namespace quorvel::platform::LoginItem
