#include "messages/MessagesEndpoints.h"

#include "messages/ChatDatabase.h"

#include <algorithm>

namespace quorvel {

namespace {
constexpr int64_t defaultReadStateLimit = 1000;
// Without a limit a read-state request asks for 1000 states; a limit of 9000 is cut to 5000.
constexpr int64_t maxReadStateLimit = 5000;

// A list the database read, as the answer's "items", or its failure.
template <class T> Result<HTTPResponse> listAnswer(const Result<std::vector<T>>& items) {
    if (!items)
        return items.error();
    return HTTPResponse::json(listResponse(*items));
}
} // namespace

void addMessagesEndpoints(Router& router, ChatDatabase& database, ReadMarksSource readMarks) {
    router.add(
        "GET", "chats",
        [&database, readMarks](const HTTPRequest& request, const Router::Captures&) -> Result<HTTPResponse> {
            auto chats = database.chats(
                {.limit = intQuery(request, "limit").value_or(ChatDatabase::ChatQuery::defaultLimit),
                 .offset = intQuery(request, "offset").value_or(0),
                 .search = request.queryValue("query")},
                readMarks());
            return listAnswer(chats);
        });
    router.add(
        "GET", "chats/{guid}",
        [&database, readMarks](const HTTPRequest&, const Router::Captures& captures) -> Result<HTTPResponse> {
            const std::string& guid = captures.at("guid");
            auto chat = database.chat(guid, readMarks());
            if (!chat)
                return chat.error();
            if (!*chat)
                return Error::notFound("chat " + guid);
            return HTTPResponse::json(**chat);
        });
    auto messages = [&database](const HTTPRequest& request,
                                const std::optional<std::string>& chatGuid) -> Result<HTTPResponse> {
        auto list = database.messages(
            {.chatGuid = chatGuid,
             .limit = intQuery(request, "limit").value_or(ChatDatabase::MessageQuery::defaultLimit),
             .beforeId = intQuery(request, "before_id"),
             .afterId = intQuery(request, "after_id"),
             .search = request.queryValue("query")});
        return listAnswer(list);
    };
    router.add("GET", "chats/{guid}/messages",
               [messages](const HTTPRequest& request, const Router::Captures& captures) {
                   return messages(request, captures.at("guid"));
               });
    router.add("GET", "messages", [messages](const HTTPRequest& request, const Router::Captures&) {
        return messages(request, request.queryValue("chat_guid"));
    });
    // One message by its guid (a reply names its original so, a reaction its target), wherever it lies in
    // its conversation; its neighbours are the pages before and after its id.
    router.add("GET", "messages/{guid}",
               [&database](const HTTPRequest&, const Router::Captures& captures) -> Result<HTTPResponse> {
                   const std::string& guid = captures.at("guid");
                   auto message = database.message(guid);
                   if (!message)
                       return message.error();
                   if (!*message)
                       return Error::notFound("message " + guid);
                   return HTTPResponse::json(**message);
               });
    router.add("GET", "read-state",
               [&database](const HTTPRequest& request, const Router::Captures&) -> Result<HTTPResponse> {
                   // The query reads a negative LIMIT as none: below 1 counts as 1, as for the other lists.
                   int64_t limit = std::clamp<int64_t>(
                       intQuery(request, "limit").value_or(defaultReadStateLimit), 1, maxReadStateLimit);
                   auto states = database.readStates(intQuery(request, "after_id").value_or(0), limit);
                   return listAnswer(states);
               });
    router.add("GET", "handles",
               [&database](const HTTPRequest&, const Router::Captures&) -> Result<HTTPResponse> {
                   auto handles = database.handles();
                   return listAnswer(handles);
               });
}

} // namespace quorvel
