/*
 * Turns a caught exception into an APIError by rethrowing it and choosing by its type, and turns
 * an APIError into the HTTP response.
 */
#include "core/ErrorMapping.h"

#include "messages/ChatDatabase.h"
#include "sending/MessageSender.h"

namespace quorvel {

APIError apiErrorFor(std::exception_ptr error) {
    try {
        // The rethrow brings back the exception's real type for the handlers below, tried from top
        // to bottom, so the general ones must stay last. The pointer must not be null.
        std::rethrow_exception(error);
    } catch (const APIError& e) {
        return e;
    } catch (const ChatDatabase::DatabaseError& e) {
        // Missing access alone gets its own code and 403; the other database failures become a
        // 500.
        if (e.kind() == ChatDatabase::DatabaseError::Kind::noAccess)
            return APIError("full_disk_access_required", 403, e.what());
        return APIError::internal(e.what());
    } catch (const MessageSender::SendError& e) {
        using Kind = MessageSender::SendError::Kind;
        switch (e.kind()) {
        case Kind::sendingDisabled:
            return APIError("forbidden", 403, e.what());
        case Kind::noTarget:
            return APIError::badRequest(e.what());
        case Kind::automationDenied:
            return APIError("automation_permission_required", 403, e.what());
        // These two leave the switch and become the 500 below it.
        case Kind::messagesNotRunning:
        case Kind::scriptFailed:
            break;
        }
        return APIError::internal(e.what());
    } catch (const std::exception& e) {
        return APIError::internal(e.what());
    } catch (...) {
        return APIError::internal("unknown error");
    }
}

HTTPResponse errorResponse(const APIError& error) {
    HTTPResponse response = HTTPResponse::json(error, error.code());
    if (error.retryAfter())
        response.headers["Retry-After"] = std::to_string(*error.retryAfter());
    return response;
}

} // namespace quorvel
