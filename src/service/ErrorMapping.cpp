#include "service/ErrorMapping.h"

#include "api/Router.h"
#include "media/ImageTranscoder.h"
#include "messages/ChatDatabase.h"

namespace quorvel {

APIError apiErrorFor(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ChatDatabase::DatabaseError& e) {
        if (e.kind() == ChatDatabase::DatabaseError::Kind::noAccess)
            return APIError("full_disk_access_required", 403, e.what());
        return APIError::internal(e.what());
    } catch (const ImageTranscoder::Refusal& e) {
        if (e.tooLarge())
            return APIError("image_too_large", 422, e.what());
        return APIError::internal(e.what());
    } catch (...) {
        return Router::passThroughErrors(std::current_exception());
    }
}

} // namespace quorvel
