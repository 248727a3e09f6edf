#pragma once

#include "http/APIError.h"

#include <exception>

namespace quorvel {

// The one place where a failure of any component becomes the API's error envelope and status.
APIError apiErrorFor(std::exception_ptr error);

// Begins the detail of a request body that does not decode; the decoder's description follows.
inline constexpr const char* unparsableBodyPrefix = "could not parse JSON body: ";

} // namespace quorvel
