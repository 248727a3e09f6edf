/*
 * Turns a status into its JSON form, with text() supplying the wire name of the state.
 */
#include "sponsor/SponsorStatus.h"

namespace quorvel {

const char* SponsorStatus::text(State state) {
    switch (state) {
    // The wire name differs from the enumerator, as new is a reserved word in C++.
    case State::fresh:
        return "new";
    case State::due:
        return "due";
    case State::later:
        return "later";
    case State::sponsor:
        return "sponsor";
    case State::declined:
        return "declined";
    }
    return "new";
}

Json SponsorStatus::toJSON() const {
    // The argument equals the number of fields set below.
    return JSONObject(11)
        .set("state", text(state))
        .set("shouldAsk", shouldAsk)
        .set("isSponsor", isSponsor)
        .set("headline", headline)
        .set("detail", detail)
        .set("sponsorUrl", sponsorUrl)
        .set("infoUrl", infoUrl)
        .set("suggestedMonthly", suggestedMonthly)
        .set("timesAsked", timesAsked)
        .set("firstUsedAt", firstUsedAt)
        .set("nextAskAt", nextAskAt)
        .json();
}

} // namespace quorvel
