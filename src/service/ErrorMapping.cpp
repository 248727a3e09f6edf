/*
 * Turns a caught exception into the API error the client receives, by rethrowing it and matching
 * its type: send failures by kind, undecodable bodies as bad requests, and the rest through the
 * router's own mapping.
 */
#include "service/ErrorMapping.h"

#include "api/Router.h"
#include "base/JSONCoding.h"
#include "sending/MessageSender.h"

namespace quorvel {

// The pointer must hold an exception, since rethrowing a null one is undefined.
APIError apiErrorFor(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const MessageSender::SendError& e) {
        using Kind = MessageSender::SendError::Kind;
        switch (e.kind()) {
        case Kind::sendingDisabled:
            return APIError("forbidden", 403, e.what());
        case Kind::noTarget:
        case Kind::nothingToSend:
            return APIError::badRequest(e.what());
        case Kind::automationDenied:
            return APIError("automation_permission_required", 403, e.what());
        case Kind::messagesNotRunning:
        case Kind::scriptFailed:
            break;
        }
        return APIError::internal(e.what());
    } catch (const JSONCoding::DecodingError& e) {
        // A body no endpoint could decode, whichever endpoint read it: the client's mistake.
        return APIError::badRequest(unparsableBodyPrefix + std::string(e.what()));
    } catch (...) {
        // Still inside the handler, so current_exception yields the error just rethrown.
        return Router::passThroughErrors(std::current_exception());
    }
}

} // namespace quorvel
