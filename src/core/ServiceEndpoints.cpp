// Wires every subsystem's endpoints into the service's router; one line per subsystem.
#include "core/RelayService.h"
#include "identity/CertificateEndpoints.h"
#include "messages/MessagesEndpoints.h"
#include "sending/SendingEndpoints.h"

namespace quorvel {

void RelayService::installEndpoints() {
    std::weak_ptr<RelayService> weak = weak_from_this();
    addCertificateEndpoints(m_router, m_deps.tls, [weak] {
        if (auto service = weak.lock())
            service->restart();
    });
    // Read marks plug in here once they are kept.
    addMessagesEndpoints(m_router, *m_database, [] { return std::map<std::string, int64_t>{}; });
    addSendingEndpoints(m_router, m_deps.config, *m_sendLimiter, m_deps.mainThread, m_deps.homeDirectory);
}

} // namespace quorvel
