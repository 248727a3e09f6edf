// Wires every subsystem's endpoints into the service's router; one line per subsystem.
#include "identity/CertificateEndpoints.h"
#include "messages/AttachmentEndpoints.h"
#include "messages/MessagesEndpoints.h"
#include "people/PeopleEndpoints.h"
#include "sending/ReadMarks.h"
#include "sending/ReadMarksEndpoints.h"
#include "sending/SendingEndpoints.h"
#include "service/EventStreamEndpoint.h"
#include "service/RelayService.h"
#include "service/StatusEndpoint.h"
#include "sponsor/SponsorEndpoints.h"
#include "web/WebFiles.h"

#include <chrono>

namespace quorvel {

void RelayService::installEndpoints() {
    std::weak_ptr<RelayService> weak = weak_from_this();
    addCertificateEndpoints(m_router, m_deps.tls, [weak] {
        if (auto service = weak.lock())
            service->restart();
    });
    addMessagesEndpoints(m_router, m_deps.database, [&marks = readMarks()] { return marks.lookup(); });
    addAttachmentEndpoints(m_router, m_deps.database, m_deps.transcoder, m_deps.homeDirectory);
    addPeopleEndpoints(m_router, m_deps.database, m_deps.avatars, m_deps.homeDirectory);
    addSendingEndpoints(m_router, std::make_shared<SendingEndpoints>(SendingEndpoints::Dependencies{
                                      m_deps.config, m_deps.sendLimiter, m_deps.database, m_deps.messages,
                                      m_deps.mainThread}));
    addEventStreamEndpoint(m_router, events(), m_deps.config, m_deps.database, m_delivered, m_replayQueue);
    addStatusEndpoint(m_router, {m_deps.config, m_deps.permissions, m_deps.database, events(), m_deps.sponsor,
                                 m_deps.sendLimiter, m_deps.searchIndex});
    addSponsorEndpoints(m_router, m_deps.sponsor);
    m_router.pages = [](const HTTPRequest& request) { return WebApp::respond(request); };
    m_router.onClientActivity = [&sponsor = m_deps.sponsor] { sponsor.noteClientActivity(); };
    addReadMarksEndpoints(m_router, readMarks(), events(), [] {
        return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    });
}

} // namespace quorvel
