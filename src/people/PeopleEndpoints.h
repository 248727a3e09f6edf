#pragma once

#include "api/Router.h"
#include "people/HandleKey.h"

#include <string>

namespace quorvel {

class Avatars;
class ChatDatabase;

// GET /contacts, /handle-names, /avatars and its pictures, and /pins, over the address books, the
// shared-name cache and the pin file of `homeDirectory`; `keys` matches handles with contacts.
void addPeopleEndpoints(Router& router, ChatDatabase& database, Avatars& avatars,
                        const std::string& homeDirectory, const HandleKey& keys = HandleKey());

} // namespace quorvel
