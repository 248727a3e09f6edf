#pragma once

#include "core/APIError.h"
#include "core/HTTPResponse.h"

#include <exception>

namespace quorvel {

// The one place where a failure of any component becomes the API's error envelope and status.
APIError apiErrorFor(std::exception_ptr error);

// The JSON answer of an APIError, with "Retry-After" when it carries a retry delay.
HTTPResponse errorResponse(const APIError& error);

} // namespace quorvel
