#include "messages/MessagesEndpoints.h"

#include "http/APIError.h"
#include "messages/ChatDatabase.h"

#include <algorithm>

namespace quorvel {

namespace {
constexpr int64_t defaultReadStateLimit = 1000;
constexpr int64_t maxReadStateLimit = 5000;
} // namespace

void addMessagesEndpoints(Router& router, ChatDatabase& database, ReadMarksSource readMarks) {
    router.add("GET", "chats", [&database, readMarks](const HTTPRequest& request, const Router::Captures&) {
        auto chats = database.chats(
            {.limit = intQuery(request, "limit").value_or(ChatDatabase::ChatQuery::defaultLimit),
             .offset = intQuery(request, "offset").value_or(0),
             .search = request.queryValue("query")},
            readMarks());
        return HTTPResponse::json(listResponse(chats));
    });
    router.add("GET", "chats/{guid}",
               [&database, readMarks](const HTTPRequest&, const Router::Captures& captures) {
                   const std::string& guid = captures.at("guid");
                   auto chat = database.chat(guid, readMarks());
                   if (!chat)
                       throw APIError::notFound("chat " + guid);
                   return HTTPResponse::json(*chat);
               });
    auto messages = [&database](const HTTPRequest& request, const std::optional<std::string>& chatGuid) {
        auto list = database.messages(
            {.chatGuid = chatGuid,
             .limit = intQuery(request, "limit").value_or(ChatDatabase::MessageQuery::defaultLimit),
             .beforeId = intQuery(request, "before_id"),
             .afterId = intQuery(request, "after_id"),
             .search = request.queryValue("query")});
        return HTTPResponse::json(listResponse(list));
    };
    router.add("GET", "chats/{guid}/messages",
               [messages](const HTTPRequest& request, const Router::Captures& captures) {
                   return messages(request, captures.at("guid"));
               });
    router.add("GET", "messages", [messages](const HTTPRequest& request, const Router::Captures&) {
        return messages(request, request.queryValue("chat_guid"));
    });
    router.add("GET", "read-state", [&database](const HTTPRequest& request, const Router::Captures&) {
        // The query reads a negative LIMIT as none: below 1 counts as 1, as for the other lists.
        int64_t limit = std::clamp<int64_t>(intQuery(request, "limit").value_or(defaultReadStateLimit), 1,
                                            maxReadStateLimit);
        return HTTPResponse::json(
            listResponse(database.readStates(intQuery(request, "after_id").value_or(0), limit)));
    });
    router.add("GET", "handles", [&database](const HTTPRequest&, const Router::Captures&) {
        return HTTPResponse::json(listResponse(database.handles()));
    });
}

} // namespace quorvel
