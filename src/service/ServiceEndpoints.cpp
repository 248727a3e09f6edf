// Wires every subsystem's endpoints into the service's router; one line per subsystem.
#include "identity/CertificateEndpoints.h"
#include "messages/MessagesEndpoints.h"
#include "sending/ReadMarksEndpoints.h"
#include "sending/SendingEndpoints.h"
#include "service/EventStreamEndpoint.h"
#include "service/RelayService.h"
#include "service/StatusEndpoint.h"
#include "sponsor/SponsorEndpoints.h"

#include <chrono>

namespace quorvel {

void RelayService::installEndpoints() {
    std::weak_ptr<RelayService> weak = weak_from_this();
    addCertificateEndpoints(m_router, m_deps.tls, [weak] {
        if (auto service = weak.lock())
            service->restart();
    });
    addMessagesEndpoints(m_router, *m_database, [&marks = readMarks()] { return marks.lookup(); });
    addSendingEndpoints(m_router, m_deps.config, *m_sendLimiter, *m_database, m_deps.mainThread,
                        m_deps.homeDirectory);
    addEventStreamEndpoint(m_router, events(), m_deps.config, *m_database);
    addStatusEndpoint(m_router,
                      {m_deps.config, *m_permissions, *m_database, events(), *m_sponsor, *m_sendLimiter});
    addSponsorEndpoints(m_router, *m_sponsor);
    m_router.onClientActivity = [&sponsor = *m_sponsor] { sponsor.noteClientActivity(); };
    addReadMarksEndpoints(m_router, readMarks(), events(), [] {
        return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    });
}

} // namespace quorvel
