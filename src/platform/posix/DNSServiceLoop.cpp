#include "platform/posix/DNSServiceLoop.h"

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

namespace quorvel::platform {

#ifndef __APPLE__
namespace {
// Avahi's compatibility library prints a warning about itself to standard error at the first call of
// every process unless this is set; the agent links it knowingly. Set before main(), while the process
// has one thread, so that no thread reads the environment while it changes.
const bool avahiWarningSilenced = setenv("AVAHI_COMPAT_NOWARN", "1", 0) == 0;
} // namespace
#endif

std::string dnsServiceErrorText(DNSServiceErrorType code) {
    std::string number = " (error " + std::to_string(code) + ")";
    switch (code) {
    // Avahi's library answers "unknown" at once when no daemon runs.
    case kDNSServiceErr_Unknown:
#ifdef __APPLE__
    case kDNSServiceErr_ServiceNotRunning:
#endif
        return "No DNS-SD daemon is running" + number + ".";
    case kDNSServiceErr_NameConflict:
        return "The service name is already in use on the network" + number + ".";
    case kDNSServiceErr_BadParam:
        return "The DNS-SD daemon refused the service's settings" + number + ".";
    case dnsServicePolicyDenied:
        return "The system does not allow this program on the local network" + number + ".";
    default:
        return "The DNS-SD daemon reported an error" + number + ".";
    }
}

DNSServiceLoop::DNSServiceLoop(DNSServiceRef ref, std::function<void(const std::string&)> onLost)
    : m_ref(ref), m_onLost(std::move(onLost)) {
    // Without a pipe the loop could not be stopped, so run() sees the -1, reports the loss and
    // ends at once.
    if (pipe(m_wake) != 0)
        m_wake[0] = m_wake[1] = -1;
    m_thread = std::thread([this] { run(); });
}

DNSServiceLoop::~DNSServiceLoop() {
    if (m_wake[1] >= 0) {
        char byte = 0;
        while (write(m_wake[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }
    if (m_thread.joinable())
        m_thread.join();
    // Released after the join because run() uses the reference until it returns.
    DNSServiceRefDeallocate(m_ref);
    for (int fd : m_wake)
        if (fd >= 0)
            close(fd);
}

void DNSServiceLoop::run() {
    pollfd fds[2] = {{DNSServiceRefSockFD(m_ref), POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (fds[0].fd < 0 || fds[1].fd < 0) {
        m_onLost("The DNS-SD daemon connection could not be watched.");
        return;
    }
    for (;;) {
        int ready = poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            m_onLost("The DNS-SD daemon connection could not be watched.");
            return;
        }
        // Looked at first, so that a stop request wins over replies that are waiting.
        if (fds[1].revents)
            return;
        if (fds[0].revents) {
            DNSServiceErrorType error = DNSServiceProcessResult(m_ref);
            if (error != kDNSServiceErr_NoError) {
                m_onLost(dnsServiceErrorText(error));
                return;
            }
        }
    }
}

} // namespace quorvel::platform
