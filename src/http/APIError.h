#pragma once

#include "base/JSONCoding.h"
#include "base/Result.h"
#include "http/HTTPResponse.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// The error envelope of every failed request.
class APIError {
public:
    APIError(std::string error, int code, std::optional<std::string> detail = std::nullopt,
             std::optional<int64_t> retryAfter = std::nullopt);

    const std::string& error() const { return m_error; }
    const std::optional<std::string>& detail() const { return m_detail; }
    int code() const { return m_code; }
    const std::optional<int64_t>& retryAfter() const { return m_retryAfter; }

    Json toJSON() const;

    static APIError notFound(std::string detail) { return APIError("not_found", 404, std::move(detail)); }
    static APIError badRequest(std::string detail) { return APIError("bad_request", 400, std::move(detail)); }
    static APIError internal(std::string detail) {
        return APIError("internal_error", 500, std::move(detail));
    }

    // The one mapping of a component's failure to the envelope: the status follows from its kind (bad
    // input 400, not found 404, refused 403, unavailable and storage 500) and the error code is the
    // failure's name when it has one ("rate_limited" is 429, "image_too_large" 422), the kind's otherwise.
    static APIError from(const Error& failure);

private:
    std::string m_error;
    std::optional<std::string> m_detail;
    int m_code;
    std::optional<int64_t> m_retryAfter;
};

// The JSON answer of an APIError, with "Retry-After" when it carries a retry delay.
HTTPResponse errorResponse(const APIError& error);

} // namespace quorvel
