#include "sending/SendingEndpoints.h"

#include "core/APIError.h"
#include "sending/UploadResponse.h"

namespace quorvel {

namespace {
Uploads::Options uploadOptions(Uploads::Options options, std::shared_ptr<platform::MessagesApp> messages) {
    // Whatever copy Messages was handed of an upload goes with it.
    options.onDelete = [messages, next = std::move(options.onDelete)](const std::string& path) {
        messages->unstageAttachment(path);
        if (next)
            next(path);
    };
    return options;
}
} // namespace

SendingEndpoints::SendingEndpoints(Dependencies dependencies, Options options)
    : m_deps(dependencies), m_options(std::move(options)),
      m_uploads(m_deps.config.supportDirectory() + "/" + Uploads::directoryName,
                uploadOptions(m_options.uploads, m_deps.messages)) {
    m_deps.messages->clearStagedAttachments();
}

HTTPResponse SendingEndpoints::upload(const HTTPRequest& request) {
    if (request.body.empty())
        throw APIError::badRequest(emptyUploadText);
    std::string fileName =
        request.queryValue("filename").value_or(request.header("x-filename").value_or(defaultUploadName));
    std::string token = m_uploads.store(request.body, fileName);
    return HTTPResponse::json(UploadResponse{token, static_cast<int64_t>(request.body.size())}, 201);
}

HTTPResponse SendingEndpoints::sendBudget(const HTTPRequest&) {
    return HTTPResponse::json(m_deps.limiter.budget());
}

void addSendingEndpoints(Router& router, std::shared_ptr<SendingEndpoints> endpoints) {
    router.add("POST", "uploads",
               [endpoints](const HTTPRequest& r, const Router::Captures&) { return endpoints->upload(r); });
    router.add("GET", "send-budget", [endpoints](const HTTPRequest& r, const Router::Captures&) {
        return endpoints->sendBudget(r);
    });
}

void addSendingEndpoints(Router& router, Config& config, SendRateLimiter& limiter, MainThread& mainThread,
                         const std::string& home) {
    auto messages = platform::MessagesApp::make(platform::MessagesApp::simulatorPath(), home);
    addSendingEndpoints(router, std::make_shared<SendingEndpoints>(
                                    SendingEndpoints::Dependencies{config, limiter, messages, mainThread}));
}

} // namespace quorvel
