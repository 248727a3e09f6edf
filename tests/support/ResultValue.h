#pragma once

#include "base/Result.h"

#include <stdexcept>
#include <utility>

namespace quorvel::test {

// The value of an operation a test expects to succeed; its failure ends the test with its description.
// By value, so that a range-for or a reference over the call keeps it alive.
template <class T> T must(Result<T> result) {
    if (!result)
        throw std::runtime_error("expected success: " + result.error().description());
    return std::move(*result);
}

inline void must(Result<void> result) {
    if (!result)
        throw std::runtime_error("expected success: " + result.error().description());
}

} // namespace quorvel::test
