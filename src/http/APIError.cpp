#include "http/APIError.h"

namespace quorvel {

APIError::APIError(std::string error, int code, std::optional<std::string> detail,
                   std::optional<int64_t> retryAfter)
    : m_error(std::move(error)), m_detail(std::move(detail)), m_code(code), m_retryAfter(retryAfter) {
    m_what = m_error + (m_detail ? ": " + *m_detail : std::string());
}

Json APIError::toJSON() const {
    return JSONObject()
        .set("error", m_error)
        .set("detail", m_detail)
        .set("code", m_code)
        .set("retryAfter", m_retryAfter)
        .json();
}

HTTPResponse errorResponse(const APIError& error) {
    HTTPResponse response = HTTPResponse::json(error, error.code());
    if (error.retryAfter())
        response.headers["Retry-After"] = std::to_string(*error.retryAfter());
    return response;
}

} // namespace quorvel
