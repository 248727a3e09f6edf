#include "http/APIError.h"

namespace quorvel {

APIError::APIError(std::string error, int code, std::optional<std::string> detail,
                   std::optional<int64_t> retryAfter)
    : m_error(std::move(error)), m_detail(std::move(detail)), m_code(code), m_retryAfter(retryAfter) {}

Json APIError::toJSON() const {
    return JSONObject()
        .set("error", m_error)
        .set("detail", m_detail)
        .set("code", m_code)
        .set("retryAfter", m_retryAfter)
        .json();
}

APIError APIError::from(const Error& failure) {
    struct Answer {
        const char* error;
        int status;
    };
    auto byKind = [&]() -> Answer {
        switch (failure.kind()) {
        case Error::Kind::badInput:
            return {"bad_request", 400};
        case Error::Kind::notFound:
            return {"not_found", 404};
        case Error::Kind::refused:
            return {"forbidden", 403};
        case Error::Kind::unavailable:
        case Error::Kind::storage:
            break;
        }
        return {"internal_error", 500};
    };
    Answer answer = byKind();
    std::string error = failure.reason().empty() ? answer.error : failure.reason();
    // The names whose status differs from their kind's.
    if (error == "rate_limited")
        answer.status = 429;
    else if (error == "image_too_large")
        answer.status = 422;
    else if (error == "idempotency_conflict")
        answer.status = 409;
    return APIError(std::move(error), answer.status, failure.description(), failure.retryAfter());
}

HTTPResponse errorResponse(const APIError& error) {
    HTTPResponse response = HTTPResponse::json(error, error.code());
    // The delay goes out as a header in addition to being a field of the envelope.
    if (error.retryAfter())
        response.headers["Retry-After"] = std::to_string(*error.retryAfter());
    return response;
}

} // namespace quorvel
