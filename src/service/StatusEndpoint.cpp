/*
 * Answers the status request by asking each subsystem for its present state and putting the
 * answers into one JSON object. A database that cannot be read does not fail the request: its
 * error becomes a field and the rest is still reported. The handler keeps a copy of the sources,
 * which are references and one pointer, so the subsystems behind them must outlive the router.
 */
#include "service/StatusEndpoint.h"

#include "api/EventBus.h"
#include "messages/ChatDatabase.h"
#include "permissions/Permissions.h"
#include "platform/SystemInfo.h"
#include "search/SearchIndex.h"
#include "sending/SendRateLimiter.h"
#include "settings/Config.h"
#include "sponsor/SponsorManager.h"

namespace quorvel {

HTTPResponse statusResponse(const StatusSources& sources) {
    using State = Permissions::State;
    // Asked once and kept, so that "ok" and "fullDiskAccess" in one answer cannot contradict each
    // other.
    const State fullDiskAccess = sources.permissions.fullDiskAccess();
    const platform::MessagesApp::Automation probe = sources.permissions.automationProbe(false);
    // Messages not running cannot answer yet; that is not an error.
    const char* automation = probe == platform::MessagesApp::Automation::notRunning
                                 ? Permissions::text(State::notDetermined)
                                 : platform::automationText(probe);

    // Stays 0 when the database cannot be read; "databaseError" then tells that 0 apart from a
    // real id.
    int64_t latestMessageId = 0;
    std::optional<std::string> databaseError;
    if (auto latest = sources.database.latestMessageId())
        latestMessageId = *latest;
    else
        databaseError = latest.error().description();

    // "ok" speaks of reading alone: it needs full disk access and a readable database. Refused
    // automation or sending switched off leaves it true and shows in its own field.
    Json status = JSONObject(15)
                      .set("ok", fullDiskAccess == State::granted && !databaseError)
                      .set("version", QUORVEL_VERSION)
                      .set("serverId", sources.config.settings().serverId)
                      .set("hostname", platform::computerName().value_or(platform::hostName()))
                      .set("fullDiskAccess", Permissions::text(fullDiskAccess))
                      .set("automationAccess", automation)
                      .set("localNetwork", Permissions::text(sources.permissions.localNetworkCache().get()))
                      .set("sendingEnabled", sources.config.settings().allowSending)
                      .set("latestMessageId", latestMessageId)
                      .set("connectedClients", sources.events.subscriberCount())
                      .set("databaseError", databaseError)
                      .setJSON("sponsor", sources.sponsor.status().toJSON())
                      .setJSON("screening", sources.database.screeningSupport().toJSON())
                      .setJSON("sendBudget", sources.sendLimiter.budget().toJSON())
                      .json();
    // Without an index pointer the key is left out altogether. It is added to the finished object
    // by its wire name, since it does not pass through the builder above.
    if (sources.searchIndex)
        status["search_index"] = sources.searchIndex->toJSON(); // keys are snake case on the wire
    return HTTPResponse::json(status);
}

void addStatusEndpoint(Router& router, StatusSources sources) {
    router.add("GET", "status",
               [sources](const HTTPRequest&, const Router::Captures&) { return statusResponse(sources); });
}

} // namespace quorvel
