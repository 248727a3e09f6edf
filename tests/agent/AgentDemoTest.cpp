/*
 * Starts the real agent with --demo in a child process, polls its API until it answers, stops it,
 * and only then judges the answer, the files it made and its exit status. Stopping first means
 * that a failed check on the answer does not leave the agent running.
 */
#include "AgentConfig.h"
#include "TLSTestClient.h"
#include "TempDirectory.h"
#include "base/JSONCoding.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvel {
namespace {

TEST(AgentDemo, ServesTheGeneratedHomeItBuildsInTheSupportDirectory) {
    test::TempDirectory dir;
    std::string support = dir.file("support");
    std::filesystem::create_directories(support);
    uint16_t port = test::freePort();
    test::writeAgentConfig(support, port, "demo-token");

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("HOME", dir.path().c_str(), 1);
        setenv("QUORVEL_SUPPORT_DIR", support.c_str(), 1);
        int err = open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        execl(QUORVEL_AGENT_PATH, QUORVEL_AGENT_PATH, "--demo", static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit leaves without running the exit handlers inherited
        // from the test process.
        _exit(127);
    }

    std::optional<test::ClientResponse> response;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // waitpid gives 0 while the child runs, so an agent that dies early ends the loop at once and
    // not after 60 seconds.
    while (std::chrono::steady_clock::now() < deadline && waitpid(pid, nullptr, WNOHANG) == 0) {
        response = test::fetch(
            port, "GET /api/v1/chats HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer demo-token\r\n\r\n");
        if (response)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);

    ASSERT_TRUE(response) << test::readWholeFile(dir.file("stderr"));
    EXPECT_EQ(response->status, 200);
    Json body = JSONCoding::decode(response->body);
    EXPECT_GE(body["count"].get<int>(), 6);
    EXPECT_TRUE(std::filesystem::exists(support + "/demo-home/Library/Messages/chat.db"));
    EXPECT_NE(test::readWholeFile(dir.file("stderr")).find("[Quorvel] serving the demo home"),
              std::string::npos);
    // An agent killed by the signal would fail WIFEXITED: it has to handle SIGTERM and exit with 0
    // itself.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
} // namespace quorvel
