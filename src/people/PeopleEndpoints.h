#pragma once

#include "api/Router.h"

#include <string>

namespace quorvel {

class Avatars;
class ChatDatabase;

// GET /contacts, /avatars and its pictures, and /pins, over the address books, the shared-name cache and
// the pin file of `homeDirectory`.
void addPeopleEndpoints(Router& router, ChatDatabase& database, Avatars& avatars,
                        const std::string& homeDirectory);

} // namespace quorvel
