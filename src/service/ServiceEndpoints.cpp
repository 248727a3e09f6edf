// Wires every subsystem's endpoints into the service's router; one line per subsystem.
#include "api/BrowserCookie.h"
#include "identity/CertificateEndpoints.h"
#include "identity/PairingEndpoints.h"
#include "messages/AttachmentEndpoints.h"
#include "messages/MessagesEndpoints.h"
#include "people/PeopleEndpoints.h"
#include "sending/ReadMarks.h"
#include "sending/ReadMarksEndpoints.h"
#include "sending/SendingEndpoints.h"
#include "service/EventStreamEndpoint.h"
#include "service/RelayService.h"
#include "service/ServiceComponents.h"
#include "service/StatusEndpoint.h"
#include "sponsor/SponsorEndpoints.h"
#include "web/WebFiles.h"

#include <chrono>

namespace quorvel {

void ServiceComponents::installEndpoints(Config& config, TLSIdentity& tls, MainThread& mainThread,
                                         const std::string& homeDirectory) {
    Router& router = service->router();
    std::weak_ptr<RelayService> weak = service;
    addCertificateEndpoints(router, tls, [weak] {
        if (auto running = weak.lock())
            running->restart();
    });
    addPairingEndpoints(router, pairingCode, config, tls);
    addMessagesEndpoints(router, database, [&marks = readMarks] { return marks.lookup(); });
    addAttachmentEndpoints(router, database, conversions, homeDirectory);
    addPeopleEndpoints(router, database, avatars, homeDirectory, handleKey);
    addSendingEndpoints(router,
                        std::make_shared<SendingEndpoints>(SendingEndpoints::Dependencies{
                            config, sendLimiter, database, messages, mainThread, uploads, idempotentSends}));
    addEventStreamEndpoint(router, events, config, database, delivered, replayQueue);
    addStatusEndpoint(router, {config, permissions, database, events, sponsor, sendLimiter, &searchIndex});
    addSponsorEndpoints(router, sponsor);
    // What a browser loads without script may be authorized by its cookie instead of a token in the address.
    addBrowserCookieEndpoints(router);
    for (const char* pattern :
         {"attachments/{id}", "avatars/{handle}", "avatars/handle/{handle}", "avatars/chat/{guid}", "events"})
        router.acceptBrowserCookie(pattern);
    router.pages = [](const HTTPRequest& request) { return WebApp::respond(request); };
    router.onClientActivity = [&sponsor = sponsor] { sponsor.noteClientActivity(); };
    addReadMarksEndpoints(router, readMarks, events, [] {
        return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    });
}

} // namespace quorvel
