#pragma once

#include "api/Router.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace quorvel {

class ChatDatabase;

// The clients' shared read positions: conversation guid to the newest message id shown as read.
using ReadMarksSource = std::function<std::map<std::string, int64_t>()>;

// GET /chats, /chats/{guid}, /chats/{guid}/messages, /messages, /messages/{guid}, /read-state and
// /handles.
void addMessagesEndpoints(Router& router, ChatDatabase& database, ReadMarksSource readMarks);

} // namespace quorvel
