/*
 * Builds JSON answers; a value whose encoding throws a std::exception becomes an empty object,
 * with the caller's status kept.
 */
#include "http/HTTPResponse.h"

namespace quorvel {

HTTPResponse HTTPResponse::json(const Json& value, int status) {
    HTTPResponse response;
    response.status = status;
    response.headers["Content-Type"] = "application/json; charset=utf-8";
    try {
        response.body = JSONCoding::encode(value);
    } catch (const std::exception&) {
        response.body = "{}";
    }
    return response;
}

} // namespace quorvel
