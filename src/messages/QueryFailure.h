#pragma once

// How the Messages database's queries unwind from a failed statement to ChatDatabase::withConnection, which
// reports it: many small steps read better without a check after each. Used only by ChatDatabase's own
// files; nothing thrown here leaves ChatDatabase.
#include "base/Result.h"

#include <stdexcept>
#include <utility>

namespace quorvel::chatdb {

class QueryFailure : public std::runtime_error {
public:
    explicit QueryFailure(Error error) : std::runtime_error(error.description()), m_error(std::move(error)) {}
    const Error& error() const { return m_error; }

private:
    Error m_error;
};

// The value, or the failure thrown as a QueryFailure.
template <class T> T must(Result<T> result) {
    if (!result)
        throw QueryFailure(result.error());
    return std::move(result).value();
}

inline void must(Result<void> result) {
    if (!result)
        throw QueryFailure(result.error());
}

} // namespace quorvel::chatdb
