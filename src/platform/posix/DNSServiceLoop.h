#pragma once

#include <dns_sd.h>
#include <functional>
#include <string>
#include <thread>

namespace quorvel::platform {

// kDNSServiceErr_PolicyDenied of Apple's dns_sd.h, which Avahi's does not declare: macOS refused this
// program the local network.
inline constexpr DNSServiceErrorType dnsServicePolicyDenied = -65570;

// A finished sentence for a DNS-SD error code.
std::string dnsServiceErrorText(DNSServiceErrorType code);

// Owns one DNS-SD operation and the thread that hands its replies to its callback; the destructor stops
// the thread and then releases the operation.
class DNSServiceLoop {
public:
    // `onLost` is called (on the loop's thread) when the daemon connection fails; the loop then ends.
    DNSServiceLoop(DNSServiceRef ref, std::function<void(const std::string&)> onLost);
    ~DNSServiceLoop();
    DNSServiceLoop(const DNSServiceLoop&) = delete;
    DNSServiceLoop& operator=(const DNSServiceLoop&) = delete;

private:
    void run();

    DNSServiceRef m_ref;
    std::function<void(const std::string&)> m_onLost;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};

} // namespace quorvel::platform
