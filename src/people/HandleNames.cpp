#include "people/HandleNames.h"

#include <unordered_map>

namespace quorvel {

Json HandleName::toJSON() const {
    return JSONObject(4)
        .set("handle", handle)
        .set("key", key)
        .set("contact_id", contactId)
        .set("display_name", displayName)
        .json();
}

namespace HandleNames {

std::vector<HandleName> match(const std::vector<std::string>& handles,
                              const std::vector<MacContact>& contacts, const HandleKey& keys) {
    std::unordered_map<std::string, const MacContact*> byKey;
    for (const auto& contact : contacts) {
        for (const auto* addresses : {&contact.phoneNumbers, &contact.emailAddresses})
            for (const auto& address : *addresses)
                for (auto& key : keys.keys(address))
                    byKey.try_emplace(std::move(key), &contact);
    }
    std::vector<HandleName> names;
    if (byKey.empty())
        return names;
    for (const auto& handle : handles) {
        auto candidates = keys.lookupKeys(handle);
        for (const auto& candidate : candidates)
            if (auto it = byKey.find(candidate); it != byKey.end()) {
                names.push_back({.handle = handle,
                                 .key = candidates.front(),
                                 .contactId = it->second->id,
                                 .displayName = it->second->displayName});
                break;
            }
    }
    return names;
}

} // namespace HandleNames

} // namespace quorvel
