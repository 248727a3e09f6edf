// Wires every subsystem's endpoints into the service's router; one line per subsystem.
#include "core/RelayService.h"
#include "identity/CertificateEndpoints.h"

namespace quorvel {

void RelayService::installEndpoints() {
    std::weak_ptr<RelayService> weak = weak_from_this();
    addCertificateEndpoints(m_router, m_deps.tls, [weak] {
        if (auto service = weak.lock())
            service->restart();
    });
}

} // namespace quorvel
