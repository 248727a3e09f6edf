#pragma once

#include "api/Router.h"
#include "sponsor/SponsorManager.h"

namespace quorvel {

// GET /sponsor answers the status; POST /sponsor records the user's answer.
void addSponsorEndpoints(Router& router, SponsorManager& sponsor);

} // namespace quorvel
