#pragma once

#include "api/Router.h"
#include "base/SerialQueue.h"

#include <memory>

namespace quorvel {

class ChatDatabase;
class Config;
class DeliveredMessages;
class EventBus;

// GET events: an event stream that starts with "hello", replays the messages after "after_id" (500 at
// most) and then carries everything published on the bus. A last id from a history the database no longer
// holds (what `delivered` remembers tells) is replayed from where the restored file goes back to, and the
// hello says "reset". Catch-ups wait for room on `replayQueue`.
void addEventStreamEndpoint(Router& router, EventBus& events, Config& config, ChatDatabase& database,
                            std::shared_ptr<const DeliveredMessages> delivered,
                            const SerialQueue& replayQueue);

} // namespace quorvel
