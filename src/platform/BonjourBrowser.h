#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quorvel::platform {

// Browses the default domain for one DNS-SD service type for as long as the object lives.
class BonjourBrowser {
public:
    struct Handlers {
        // A service of the type appeared (its instance name).
        std::function<void(const std::string& name)> found;
        // The browse could not start or the daemon ended it; a finished sentence. Called at most once,
        // and nothing is called after it.
        std::function<void(const std::string& reason)> failed;
        // The system refused this program the local network (macOS's Local Network privacy answers a
        // browse with kDNSServiceErr_PolicyDenied). Called instead of `failed`, under the same rules.
        std::function<void()> refused;
    };

    // Stops browsing and waits for a handler that is running; never destroy a browser from its own handler.
    virtual ~BonjourBrowser() = default;

    // Handlers run on the browser's own thread, or on the caller's before browse returns when the browse
    // cannot start. Never null.
    static std::unique_ptr<BonjourBrowser> browse(const std::string& type, Handlers handlers);
};

} // namespace quorvel::platform
