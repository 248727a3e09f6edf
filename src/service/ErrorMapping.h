#pragma once

#include "http/APIError.h"

#include <exception>

namespace quorvel {

// The one place where a failure of any component becomes the API's error envelope and status.
APIError apiErrorFor(std::exception_ptr error);

} // namespace quorvel
