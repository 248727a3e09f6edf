#pragma once

#include <cstdint>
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
    virtual ~BonjourAdvertiser() = default;

    static std::unique_ptr<BonjourAdvertiser> advertise(const Service& service);
};

} // namespace quorvel::platform
