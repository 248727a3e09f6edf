/*
 * Adds two routes: one returns the certificate's details, the other regenerates the identity,
 * answers with the new details and schedules the restart. Both handlers hold the identity by
 * reference, so it must live as long as they can be called.
 */
#include "identity/CertificateEndpoints.h"

#include "base/SerialQueue.h"

#include <memory>

namespace quorvel {

void addCertificateEndpoints(Router& router, TLSIdentity& identity, std::function<void()> restart) {
    router.add("GET", "certificate", [&identity](const HTTPRequest&, const Router::Captures&) {
        return HTTPResponse::json(identity.certificateInfo());
    });
    // Captured by the handler, which keeps the queue alive between a rotation and its delayed
    // restart.
    auto queue = std::make_shared<SerialQueue>("relay.certificate.restart");
    router.add(
        "POST", "certificate/rotate",
        [&identity, restart, queue](const HTTPRequest&, const Router::Captures&) -> Result<HTTPResponse> {
            // A failed regeneration returns before anything is queued, so no restart follows.
            if (auto rotated = identity.regenerate(); !rotated)
                return rotated.error();
            CertificateInfo info = identity.certificateInfo();
            // The answer must leave on the old listener before the restart replaces it.
            queue->after(std::chrono::seconds(1), restart);
            return HTTPResponse::json(info);
        });
}

} // namespace quorvel
