#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <variant>

namespace quorvel::test {

// A peer that vanishes without a word, as a PC switched off does: its link goes down, and nothing it had
// open is ever closed. The test runs again in a child process in a network namespace of its own, and the
// peer is a process forked into a second namespace, joined to it by a veth pair: the test's side is
// `hostAddress`, the peer's `peerAddress`. Making them needs the right to (root, as CI runs) and iproute2.
class VanishingPeer {
public:
    static constexpr const char* hostAddress = "10.251.0.1";
    static constexpr const char* peerAddress = "10.251.0.2";

    // In the child: true. In the parent: false, and runCurrentTest runs the test in the child.
    static bool inside();
    // Gives the child's exit status, or why no namespace could be made.
    static std::variant<int, std::string> runCurrentTest();

    // In the child, before the test starts a thread: forks the peer into its namespace, where it waits.
    // `connect` runs in the peer once its link is up, with the test's address and port; it opens what the
    // peer holds (and never closes) and says whether that went as planned.
    using Connect = std::function<bool(const std::string& host, uint16_t port)>;
    explicit VanishingPeer(Connect connect);
    ~VanishingPeer();
    VanishingPeer(const VanishingPeer&) = delete;
    VanishingPeer& operator=(const VanishingPeer&) = delete;

    // Joins the namespaces and lets the peer connect to `port`; true once its `connect` said yes.
    bool start(uint16_t port);
    // Takes the peer's link down: from now on it answers nothing.
    bool vanish();

private:
    pid_t m_pid = -1;
    int m_toPeer = -1;
    int m_fromPeer = -1;
};

} // namespace quorvel::test

// Opens a test whose peer vanishes: in the parent it runs the test in the child (or skips it, saying why)
// and returns; in the child the test goes on.
#define QUORVEL_WITH_A_VANISHING_PEER()                                                                      \
    if (!::quorvel::test::VanishingPeer::inside()) {                                                         \
        auto outcome = ::quorvel::test::VanishingPeer::runCurrentTest();                                     \
        if (auto* reason = std::get_if<std::string>(&outcome))                                               \
            GTEST_SKIP() << *reason;                                                                         \
        EXPECT_EQ(std::get<int>(outcome), 0)                                                                 \
            << "the test failed in its network namespace: its output is above";                              \
        return;                                                                                              \
    }
