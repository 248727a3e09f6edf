/*
 * Runs the real agent binary in a temporary home and checks what can be seen from outside: exit
 * status, output, files, answers and memory use. The fixture has two paths: run() waits for a
 * command that ends by itself, while spawn() returns at once with a pid that the test later gives
 * to waitFor(), which reaps the child. Tests that need a listening agent write its settings first
 * and poll until it answers, since spawn() does not wait for that.
 */
#include "AgentConfig.h"
#include "TLSTestClient.h"
#include "TempDirectory.h"
#include "TestServer.h"
#include "base/JSONCoding.h"
#include "identity/PairingPayload.h"
#include "platform/Process.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

struct AgentFixture : ::testing::Test {
    TempDirectory home;
    std::string support() const { return home.path() + "/support"; }
    // Shared by run() and spawn(), so that both work on the same files within one test.
    std::vector<std::pair<std::string, std::string>> environment() const {
        return {{"HOME", home.path()}, {"QUORVEL_SUPPORT_DIR", support()}, {"XDG_DATA_HOME", ""}};
    }
    platform::ProcessResult run(const std::vector<std::string>& arguments) {
        platform::ProcessOptions options;
        options.environment = environment();
        options.timeout = std::chrono::seconds(60);
        auto result = platform::runProcess(QUORVEL_AGENT_PATH, arguments, options);
        EXPECT_TRUE(result) << result.error().description();
        // A process that could not be run is recorded as a failure, and the test goes on with a
        // default result.
        return result ? std::move(result).value() : platform::ProcessResult{};
    }
    void writeConfig(uint16_t port) { writeAgentConfig(support(), port); }

    // Starts the agent in the background; its standard error goes to a file.
    pid_t spawn() {
        pid_t pid = fork();
        if (pid == 0) {
            // Set after the fork, so the test process keeps its own environment.
            for (const auto& [k, v] : environment())
                setenv(k.c_str(), v.c_str(), 1);
            // Truncated on each start, so a test does not find messages of an earlier agent in it.
            int err = open((home.path() + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, 2);
            execl(QUORVEL_AGENT_PATH, QUORVEL_AGENT_PATH, static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }
    // Polls 600 times at 50 ms, about 30 seconds. A normal exit gives its status and a death by
    // signal gives 128 plus the signal, so SIGTERM (15) gives 143 and cannot pass for a clean 0.
    // An agent that is still running is killed and reaped, and gives -1.
    int waitFor(pid_t pid) {
        int status = 0;
        for (int i = 0; i < 600; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
};

} // namespace

TEST_F(AgentFixture, AnUnreadableSettingsFileStopsTheAgentAndIsLeftAlone) {
    std::filesystem::create_directories(support());
    // The JSON breaks off before the token's value, so it cannot be parsed.
    const std::string broken = "{\"port\": 8787, \"token\": ";
    writeWholeFile(support() + "/config.json", broken);
    auto result = run({});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.standardError.find("[Quorvel] cannot read " + support() + "/config.json: "),
              std::string::npos);
    EXPECT_NE(
        result.standardError.find("Quorvel cannot read its settings\n\n" + support() + "/config.json\n\n"),
        std::string::npos);
    EXPECT_NE(result.standardError.find("moving it aside means pairing every PC again."), std::string::npos);
    // The same bytes show that the settings were not replaced by defaults, and the absent tls
    // folder that the agent stopped before creating one.
    EXPECT_EQ(readWholeFile(support() + "/config.json"), broken);
    EXPECT_FALSE(std::filesystem::exists(support() + "/tls"));
}

TEST_F(AgentFixture, PrintPairingGivesTheStringWhosePinTheServerPresents) {
    uint16_t port = freePort();
    writeConfig(port);
    auto result = run({"--print-pairing"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    std::string line = result.standardOutput.substr(0, result.standardOutput.find('\n'));
    auto payload = PairingPayload::parse(line);
    ASSERT_TRUE(payload) << line;
    EXPECT_EQ(payload->host, "127.0.0.1");
    EXPECT_EQ(payload->port, port);
    EXPECT_EQ(payload->token, "secret-token");
    ASSERT_TRUE(payload->fingerprint);

    // The process that printed the pin has ended. A second one must present the same pin, so the
    // identity has to outlast the run that printed it.
    pid_t agent = spawn();
    TLSTestClient client;
    ASSERT_TRUE(eventually([&] { return client.connect(port); }));
    EXPECT_EQ(client.peerPin(), payload->fingerprint);
    ASSERT_TRUE(client.send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto health = client.readResponse();
    ASSERT_TRUE(health);
    // The body is compared as a whole, so the order of the fields matters too.
    EXPECT_EQ(health->body,
              R"({"ok":true,"service":"quorvel","version":"1.0.4","server_id":"ID","requires_auth":true})");
    kill(agent, SIGTERM);
    EXPECT_EQ(waitFor(agent), 0);
}

TEST_F(AgentFixture, SIGINTStopsTheAgentCleanly) {
    uint16_t port = freePort();
    writeConfig(port);
    pid_t agent = spawn();
    // The state is announced on the main loop, which may come a moment after the first answer.
    const std::string running = "[Quorvel] Listening on port " + std::to_string(port);
    ASSERT_TRUE(eventually([&] {
        return readWholeFile(home.path() + "/stderr").find(running) != std::string::npos &&
               fetch(port, "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n").has_value();
    }));
    // Sent only once the log line and an answer have both been seen, so the signal meets a running
    // agent and not one still starting.
    kill(agent, SIGINT);
    EXPECT_EQ(waitFor(agent), 0);
}

TEST_F(AgentFixture, AServiceThatCannotListenEndsTheAgentWithStatus2) {
    // Holds the port until the end of the test, so the agent started below finds it taken.
    TestServer occupant([](const HTTPRequest&) { return HTTPResponse{}; });
    writeConfig(occupant.port());
    pid_t agent = spawn();
    EXPECT_EQ(waitFor(agent), 2);
    EXPECT_NE(readWholeFile(home.path() + "/stderr").find("[Quorvel] Error: Address already in use"),
              std::string::npos);
}

TEST_F(AgentFixture, UnauthenticatedBodiesLeaveTheAgentsMemoryFlat) {
    uint16_t port = freePort();
    writeConfig(port);
    pid_t agent = spawn();
    ASSERT_TRUE(
        eventually([&] { return fetch(port, "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n").has_value(); },
                   std::chrono::seconds(30)));
    // Reads a line such as "VmRSS:   12345 kB": the label is 6 characters long, and stol skips the
    // blanks and stops at the unit. A missing line gives 0, which the check on `idle` turns into a
    // failure.
    auto residentKiB = [&] {
        std::string status = readWholeFile("/proc/" + std::to_string(agent) + "/status");
        size_t at = status.find("VmRSS:");
        return at == std::string::npos ? 0L : std::stol(status.substr(at + 6));
    };
    // Measured after the first answer, so that memory taken during startup is not counted as
    // growth.
    const long idle = residentKiB();
    ASSERT_GT(idle, 0);

    // Several clients without a token each announce 100 MB and send what the agent lets them.
    std::atomic<size_t> sent{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; ++i)
        clients.emplace_back([&] {
            TLSTestClient client;
            if (!client.connect(port))
                return;
            if (!client.send("POST /api/v1/chats HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n"))
                return;
            const std::string piece(65536, 'b');
            // At most 320 pieces of 65536 bytes, 20 MiB for each client and 120 MiB for all six.
            // That is below the announced length, so no body is ever complete. A failed send ends
            // the loop early.
            for (int n = 0; n < 320 && client.send(piece); ++n)
                sent += piece.size();
        });
    // Not atomic: only the watcher touches it while that thread runs, and this thread reads it
    // again after the join.
    long peak = idle;
    std::thread watcher([&] {
        while (!done) {
            peak = std::max(peak, residentKiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    for (auto& client : clients)
        client.join();
    // Set after the clients have finished, so the watcher samples throughout their sending; one
    // more sample follows its join.
    done = true;
    watcher.join();
    peak = std::max(peak, residentKiB());
    // The bodies did arrive: the agent read and dropped them instead of keeping them.
    EXPECT_GT(sent.load(), size_t(6) << 20);
    // Both figures are in KiB, so the limit is 16 MiB of growth, far below the 120 MiB the clients
    // may send. The check before it, more than 6 MiB sent, keeps this one from passing merely
    // because little arrived.
    EXPECT_LT(peak - idle, 16 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";
    kill(agent, SIGINT);
    EXPECT_EQ(waitFor(agent), 0);
}
