#include "sponsor/SponsorEndpoints.h"

#include "http/APIError.h"

namespace quorvel {

namespace {
constexpr const char* notAChoice = "choice must be one of: sponsor, later, declined";
} // namespace

void addSponsorEndpoints(Router& router, SponsorManager& sponsor) {
    router.add("GET", "sponsor", [&sponsor](const HTTPRequest&, const Router::Captures&) {
        return HTTPResponse::json(sponsor.status().toJSON());
    });
    router.add("POST", "sponsor", [&sponsor](const HTTPRequest& request, const Router::Captures&) {
        std::string choice = JSONFields(JSONCoding::decode(request.body)).requiredString("choice");
        if (!SponsorManager::isChoice(choice))
            throw APIError::badRequest(notAChoice);
        return HTTPResponse::json(sponsor.record(choice, sponsor.now()).toJSON());
    });
}

} // namespace quorvel
