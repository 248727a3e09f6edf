#pragma once

#include "base/JSONCoding.h"

#include <string>

namespace quorvel {

// The body of POST /sponsor: the user's answer to the prompt.
struct SponsorChoiceRequest {
    std::string choice;

    // Throws JSONCoding::DecodingError when "choice" is missing or not a string; a request's body goes
    // through decodeBody.
    static SponsorChoiceRequest fromJSON(const Json& json);
};

} // namespace quorvel
