#pragma once

#include "api/Router.h"

namespace quorvel {

class ChatDatabase;
class Config;
class EventBus;
class Permissions;
class SendRateLimiter;
class SponsorManager;
class SearchIndex;

// Everything a paired client shows about the agent's condition, in one answer that never fails.
struct StatusSources {
    Config& config;
    Permissions& permissions;
    ChatDatabase& database;
    EventBus& events;
    SponsorManager& sponsor;
    SendRateLimiter& sendLimiter;
    SearchIndex* searchIndex = nullptr;
};

HTTPResponse statusResponse(const StatusSources& sources);
// GET /status.
void addStatusEndpoint(Router& router, StatusSources sources);

} // namespace quorvel
