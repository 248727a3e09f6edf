#pragma once

#include "base/JSONCoding.h"
#include "people/HandleKey.h"
#include "people/MacContacts.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// A handle of the Messages database with its match key and the contact that holds an address of the
// same key: the name a client shows in place of the bare number or address.
struct HandleName {
    std::string handle;
    std::optional<std::string> key{};
    std::optional<std::string> contactId{};
    std::optional<std::string> displayName{};

    Json toJSON() const;
    bool operator==(const HandleName&) const = default;
};

namespace HandleNames {

// The handles that a contact names, in order, each with the first contact (in list order) holding an
// address of the handle's best key (its `normalise` key first, so that what that key matched stays
// matched). `key` is the handle's `normalise` key. Handles nobody names are left out: on a large
// database they are most of them.
std::vector<HandleName> match(const std::vector<std::string>& handles,
                              const std::vector<MacContact>& contacts, const HandleKey& keys = HandleKey());

} // namespace HandleNames

} // namespace quorvel
