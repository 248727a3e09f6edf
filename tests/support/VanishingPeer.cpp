#include "VanishingPeer.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel::test {

namespace {
constexpr const char* variable = "QUORVEL_TEST_NETWORK_NAMESPACE";

int run(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool writeByte(int fd, char byte) {
    return ::write(fd, &byte, 1) == 1;
}

char readByte(int fd) {
    char byte = 0;
    return ::read(fd, &byte, 1) == 1 ? byte : 0;
}
} // namespace

bool VanishingPeer::inside() {
    const char* value = std::getenv(variable);
    return value && *value;
}

std::variant<int, std::string> VanishingPeer::runCurrentTest() {
#ifdef __linux__
    if (run("unshare -n sh -c 'ip link add qa type veth peer name qb' >/dev/null 2>&1") != 0)
        return std::string(
            "no network namespace with a veth pair can be made here (it needs root and iproute2)");
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return run(std::string(variable) + "=1 unshare -n '" + self + "' --gtest_filter='" +
               test->test_suite_name() + "." + test->name() + "'");
#else
    return std::string("network namespaces are Linux's");
#endif
}

VanishingPeer::VanishingPeer(Connect connect) {
    int toPeer[2];
    int fromPeer[2];
    if (pipe(toPeer) != 0 || pipe(fromPeer) != 0)
        return;
    m_pid = fork();
    if (m_pid == 0) {
        ::close(toPeer[1]);
        ::close(fromPeer[0]);
        const int in = toPeer[0];
        const int out = fromPeer[1];
#ifdef __linux__
        const bool separate = unshare(CLONE_NEWNET) == 0;
#else
        const bool separate = false;
#endif
        if (!separate) {
            writeByte(out, 'E');
            _exit(1);
        }
        writeByte(out, 'R');
        uint16_t port = 0;
        if (::read(in, &port, sizeof port) != sizeof port)
            _exit(1);
        bool up = run(std::string("ip link set lo up && ip addr add ") + peerAddress +
                      "/30 dev qb && ip link set qb up") == 0;
        writeByte(out, up && connect(hostAddress, port) ? 'C' : 'F');
        if (readByte(in) != 'V')
            _exit(1);
        writeByte(out, run("ip link set qb down") == 0 ? 'D' : 'F');
        // Holds what it opened, answering nothing, until the test ends it.
        for (;;)
            pause();
    }
    ::close(toPeer[0]);
    ::close(fromPeer[1]);
    m_toPeer = toPeer[1];
    m_fromPeer = fromPeer[0];
}

VanishingPeer::~VanishingPeer() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_toPeer >= 0)
        ::close(m_toPeer);
    if (m_fromPeer >= 0)
        ::close(m_fromPeer);
}

bool VanishingPeer::start(uint16_t port) {
    if (m_pid <= 0 || readByte(m_fromPeer) != 'R')
        return false;
    if (run("ip link set lo up && ip link add qa type veth peer name qb netns " + std::to_string(m_pid) +
            " && ip addr add " + hostAddress + "/30 dev qa && ip link set qa up") != 0)
        return false;
    return ::write(m_toPeer, &port, sizeof port) == sizeof port && readByte(m_fromPeer) == 'C';
}

bool VanishingPeer::vanish() {
    return writeByte(m_toPeer, 'V') && readByte(m_fromPeer) == 'D';
}

} // namespace quorvel::test
