#include "people/PeopleEndpoints.h"

#include "http/APIError.h"
#include "messages/ChatDatabase.h"
#include "people/Avatars.h"
#include "people/HandleNames.h"
#include "people/MacContacts.h"
#include "people/MessagesPins.h"

#include <exception>

namespace quorvel {

namespace {

// Without the Messages database there are no handles, and the people endpoints still answer.
std::vector<std::string> databaseHandles(ChatDatabase& database) {
    std::vector<std::string> handles;
    try {
        for (auto& handle : database.handles())
            handles.push_back(std::move(handle.address));
    } catch (const std::exception&) {
        handles.clear();
    }
    return handles;
}

// The picture index is served without the Messages database too: then no handle and no group has one.
AvatarIndex currentIndex(ChatDatabase& database, Avatars& avatars, const std::string& homeDirectory) {
    auto handles = databaseHandles(database);
    std::vector<ChatDatabase::GroupPhoto> photos;
    try {
        photos = database.groupPhotos(homeDirectory);
    } catch (const std::exception&) {
        photos.clear();
    }
    return avatars.index(handles, photos);
}

} // namespace

void addPeopleEndpoints(Router& router, ChatDatabase& database, Avatars& avatars,
                        const std::string& homeDirectory) {
    router.add("GET", "contacts", [homeDirectory](const HTTPRequest&, const Router::Captures&) {
        auto contacts = MacContacts::all(MacContacts::addressBookSources(homeDirectory),
                                         MacContacts::defaultNickNameDirectory(homeDirectory));
        return HTTPResponse::json(listResponse(contacts));
    });
    // The names of the database's handles, matched with the contacts by the agent's own handle key, so
    // that a client never compares "+1 555 0100" with "+15550100" itself.
    router.add("GET", "handle-names",
               [&database, homeDirectory](const HTTPRequest&, const Router::Captures&) {
                   auto contacts = MacContacts::all(MacContacts::addressBookSources(homeDirectory),
                                                    MacContacts::defaultNickNameDirectory(homeDirectory));
                   // Without contacts no handle has a name, and the handles need not be read.
                   auto handles = contacts.empty() ? std::vector<std::string>{} : databaseHandles(database);
                   return HTTPResponse::json(listResponse(HandleNames::match(handles, contacts)));
               });
    router.add("GET", "avatars",
               [&database, &avatars, homeDirectory](const HTTPRequest&, const Router::Captures&) {
                   return HTTPResponse::json(currentIndex(database, avatars, homeDirectory));
               });
    auto picture = [&database, &avatars, homeDirectory](const std::string& prefix, const std::string& id) {
        currentIndex(database, avatars, homeDirectory);
        auto image = ImageTranscoder::orThrow(avatars.image(prefix + id));
        if (!image)
            throw APIError::notFound("no picture for " + id);
        HTTPResponse response;
        response.headers["Content-Type"] = image->mimeType;
        response.headers["Content-Disposition"] = "inline; filename=\"avatar\"";
        response.body = std::move(image->bytes);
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
               [](const HTTPRequest&, const Router::Captures& captures) -> HTTPResponse {
                   throw APIError::notFound("avatars/" + captures.at("kind"));
               });
    router.add("GET", "avatars/{handle}", [picture](const HTTPRequest&, const Router::Captures& captures) {
        return picture("handle:", captures.at("handle"));
    });
    router.add("GET", "pins", [&database, homeDirectory](const HTTPRequest&, const Router::Captures&) {
        // Every conversation, however old its last message: a pin is often kept on a quiet conversation.
        auto known = [&database] {
            std::vector<MessagesPins::KnownChat> chats;
            for (auto& reference : database.chatReferences())
                chats.emplace_back(std::move(reference.guid), std::move(reference.identifier));
            return chats;
        };
        return HTTPResponse::json(MessagesPins::read(homeDirectory + MessagesPins::pinFile, known));
    });
}

} // namespace quorvel
