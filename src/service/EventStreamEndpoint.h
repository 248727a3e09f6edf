#pragma once

#include "api/Router.h"

namespace quorvel {

class ChatDatabase;
class Config;
class EventBus;

// GET events: an event stream that starts with "hello", replays the messages after "after_id" (500 at
// most) and then carries everything published on the bus.
void addEventStreamEndpoint(Router& router, EventBus& events, Config& config, ChatDatabase& database);

} // namespace quorvel
