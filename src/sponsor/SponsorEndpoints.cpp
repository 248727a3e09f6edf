/*
 * Connects the two sponsor routes to one SponsorManager, which both handlers capture by reference,
 * so it must outlive their use. A POST is decoded, recorded and answered with the new status.
 */
#include "sponsor/SponsorEndpoints.h"

#include "api/RequestBody.h"
#include "sponsor/SponsorChoiceRequest.h"

namespace quorvel {

void addSponsorEndpoints(Router& router, SponsorManager& sponsor) {
    router.add("GET", "sponsor", [&sponsor](const HTTPRequest&, const Router::Captures&) {
        return HTTPResponse::json(sponsor.status().toJSON());
    });
    router.add("POST", "sponsor",
               [&sponsor](const HTTPRequest& request, const Router::Captures&) -> Result<HTTPResponse> {
                   auto body = decodeBody<SponsorChoiceRequest>(request);
                   if (!body)
                       return body.error();
                   // The manager's own clock dates the answer, the same one status() compares
                   // against.
                   auto status = sponsor.record(body->choice, sponsor.now());
                   if (!status)
                       return status.error();
                   return HTTPResponse::json(status->toJSON());
               });
}

} // namespace quorvel
