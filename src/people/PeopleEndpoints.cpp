#include "people/PeopleEndpoints.h"

#include "messages/ChatDatabase.h"
#include "people/Avatars.h"
#include "people/HandleNames.h"
#include "people/MacContacts.h"
#include "people/MessagesPins.h"

#include <optional>

namespace quorvel {

namespace {

// Without the Messages database there are no handles, and the people endpoints still answer.
std::vector<std::string> databaseHandles(ChatDatabase& database) {
    std::vector<std::string> handles;
    if (auto read = database.handles())
        for (auto& handle : *read)
            handles.push_back(std::move(handle.address));
    return handles;
}

// The picture index is served without the Messages database too: then no handle and no group has one.
AvatarIndex currentIndex(ChatDatabase& database, Avatars& avatars, const std::string& homeDirectory) {
    auto handles = databaseHandles(database);
    auto photos = database.groupPhotos(homeDirectory);
    return avatars.index(handles, photos ? *photos : std::vector<ChatDatabase::GroupPhoto>{});
}

} // namespace

void addPeopleEndpoints(Router& router, ChatDatabase& database, Avatars& avatars,
                        const std::string& homeDirectory, const HandleKey& keys) {
    router.add("GET", "contacts", [homeDirectory, keys](const HTTPRequest&, const Router::Captures&) {
        auto contacts = MacContacts::all(MacContacts::addressBookSources(homeDirectory),
                                         MacContacts::defaultNickNameDirectory(homeDirectory), keys);
        return HTTPResponse::json(listResponse(contacts));
    });
    // The names of the database's handles, matched with the contacts by the agent's own handle keys, so
    // that a client never compares "+1 555 0100" with "+15550100", or "070-123 45 67" with
    // "+46701234567", itself.
    router.add(
        "GET", "handle-names", [&database, homeDirectory, keys](const HTTPRequest&, const Router::Captures&) {
            auto contacts = MacContacts::all(MacContacts::addressBookSources(homeDirectory),
                                             MacContacts::defaultNickNameDirectory(homeDirectory), keys);
            // Without contacts no handle has a name, and the handles need not be read.
            auto handles = contacts.empty() ? std::vector<std::string>{} : databaseHandles(database);
            return HTTPResponse::json(listResponse(HandleNames::match(handles, contacts, keys)));
        });
    router.add("GET", "avatars",
               [&database, &avatars, homeDirectory](const HTTPRequest&, const Router::Captures&) {
                   return HTTPResponse::json(currentIndex(database, avatars, homeDirectory));
               });
    auto picture = [&database, &avatars, homeDirectory](const std::string& prefix,
                                                        const std::string& id) -> Result<HTTPResponse> {
        currentIndex(database, avatars, homeDirectory);
        auto image = avatars.image(prefix + id);
        if (!image)
            return image.error();
        if (!*image)
            return Error::notFound("no picture for " + id);
        HTTPResponse response;
        response.headers["Content-Type"] = (*image)->mimeType;
        response.headers["Content-Disposition"] = "inline; filename=\"avatar\"";
        response.body = std::move((*image)->bytes);
        return response;
    };
    router.add("GET", "avatars/handle/{handle}",
               [picture](const HTTPRequest&, const Router::Captures& captures) {
                   return picture("handle:", captures.at("handle"));
               });
    router.add("GET", "avatars/chat/{guid}", [picture](const HTTPRequest&, const Router::Captures& captures) {
        return picture("chat:", captures.at("guid"));
    });
    router.add("GET", "avatars/{kind}/{id}",
               [](const HTTPRequest&, const Router::Captures& captures) -> Result<HTTPResponse> {
                   return Error::notFound("avatars/" + captures.at("kind"));
               });
    router.add("GET", "avatars/{handle}", [picture](const HTTPRequest&, const Router::Captures& captures) {
        return picture("handle:", captures.at("handle"));
    });
    router.add(
        "GET", "pins",
        [&database, homeDirectory](const HTTPRequest&, const Router::Captures&) -> Result<HTTPResponse> {
            // Every conversation, however old its last message: a pin is often kept on a quiet
            // conversation. Read only once the pin file names some.
            std::optional<Error> unreadable;
            auto known = [&database, &unreadable] {
                std::vector<MessagesPins::KnownChat> chats;
                auto references = database.chatReferences();
                if (!references) {
                    unreadable = references.error();
                    return chats;
                }
                for (auto& reference : *references)
                    chats.emplace_back(std::move(reference.guid), std::move(reference.identifier));
                return chats;
            };
            auto pins = MessagesPins::read(homeDirectory + MessagesPins::pinFile, known);
            if (unreadable)
                return *unreadable;
            return HTTPResponse::json(pins);
        });
}

} // namespace quorvel
