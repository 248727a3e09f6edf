/*
 * Reads the required choice as text; SponsorManager::record() checks its value later.
 */
#include "sponsor/SponsorChoiceRequest.h"

namespace quorvel {

SponsorChoiceRequest SponsorChoiceRequest::fromJSON(const Json& json) {
    return SponsorChoiceRequest{JSONFields(json).requiredString("choice")};
}

} // namespace quorvel
