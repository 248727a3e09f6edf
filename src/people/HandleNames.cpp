/*
 * Joins handles to contacts through their match keys. The contacts are indexed by key once, and
 * each handle is then a single lookup, so differently written forms of a number still meet.
 */
#include "people/HandleNames.h"

#include "people/HandleKey.h"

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
                              const std::vector<MacContact>& contacts) {
    // The pointers lead into the caller's contacts, which must not change during the call.
    // try_emplace keeps the first contact of a key.
    std::unordered_map<std::string, const MacContact*> byKey;
    for (const auto& contact : contacts) {
        for (const auto* addresses : {&contact.phoneNumbers, &contact.emailAddresses})
            for (const auto& address : *addresses)
                if (auto key = HandleKey::normalise(address))
                    byKey.try_emplace(*key, &contact);
    }
    std::vector<HandleName> names;
    if (byKey.empty())
        return names;
    for (const auto& handle : handles) {
        auto key = HandleKey::normalise(handle);
        if (!key)
            continue;
        // The lookup comes before the key is moved into the result; repeated handles give repeated
        // entries.
        if (auto it = byKey.find(*key); it != byKey.end())
            names.push_back({.handle = handle,
                             .key = std::move(key),
                             .contactId = it->second->id,
                             .displayName = it->second->displayName});
    }
    return names;
}

} // namespace HandleNames

} // namespace quorvel
