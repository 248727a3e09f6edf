#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace quorvel::platform {

// Advertises one DNS-SD service for as long as the object lives.
class BonjourAdvertiser {
public:
    struct Service {
        std::string name;
        std::string type; // "_quorvel._tcp"
        uint16_t port = 0;
        std::map<std::string, std::string> txt;
    };
    // Called at most once, with a finished sentence, when the service could not be advertised or the
    // DNS-SD daemon withdrew it; possibly on another thread, possibly before advertise returns.
    using FailureHandler = std::function<void(const std::string& reason)>;

    virtual ~BonjourAdvertiser() = default;

    // Never null: a failed advertisement is an object that advertises nothing.
    static std::unique_ptr<BonjourAdvertiser> advertise(const Service& service, FailureHandler onFailure);
};

} // namespace quorvel::platform
