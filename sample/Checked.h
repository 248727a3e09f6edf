#pragma once

#include "base/Result.h"

#include <stdexcept>
#include <type_traits>
#include <utility>

namespace quorvel::sample {

// The sample writers stop at the first failure, with its sentence: their callers (tests, tools, the demo
// home) have nothing to retry.
template <class Failure = std::runtime_error, class T> T checked(Result<T> result) {
    if (!result)
        throw Failure(result.error().description());
    if constexpr (!std::is_void_v<T>)
        return std::move(result).value();
}

} // namespace quorvel::sample
