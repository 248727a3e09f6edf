/*
 * Runs the agent binary as a child process on a temporary home directory and drives it over its
 * HTTP API. SetUp writes a Messages database and a config holding the chosen port; a test then
 * calls start, which forks, execs and waits for an answer, and call posts to that same port.
 * TearDown ends the child. The cases differ in the arguments they pass: a named simulator, none,
 * or the demo switch.
 */
#include "AgentConfig.h"
#include "TLSTestClient.h"
#include "TempDirectory.h"
#include "TestServer.h"
#include "base/JSONCoding.h"
#include "sample/MessagesDatabaseWriter.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// The agent as it runs, sending through the simulator named on its command line.
struct AgentSendFixture : ::testing::Test {
    TempDirectory home;
    uint16_t port = freePort();
    // Stays -1 until start forks. TearDown signals positive pids only, because kill with 0 or -1
    // addresses a whole group of processes instead of one child.
    pid_t agent = -1;

    std::string support() const { return home.path() + "/support"; }

    void SetUp() override {
        std::filesystem::create_directories(home.path() + "/Library/Messages");
        sample::MessagesDatabaseWriter writer(home.path() + "/Library/Messages/chat.db");
        // The handle comes first because the chat refers to it by the id returned here.
        int64_t friendHandle = writer.addHandle({.address = "friend@example.com"});
        writer.addChat({.guid = "iMessage;+;chat99",
                        .style = sample::MessagesDatabaseWriter::groupStyle,
                        .handles = {friendHandle}});
        std::filesystem::create_directories(support() + "/uploads");
        writeAgentConfig(support(), port);
    }
    void TearDown() override {
        if (agent <= 0)
            return;
        kill(agent, SIGTERM);
        int status = 0;
        // Blocks until the agent has exited, so it is gone before the fixture's members are
        // destroyed.
        waitpid(agent, &status, 0);
    }

    void start(const std::vector<std::string>& arguments) {
        agent = fork();
        if (agent == 0) {
            setenv("HOME", home.path().c_str(), 1);
            setenv("QUORVEL_SUPPORT_DIR", support().c_str(), 1);
            // A simulator inherited from the surrounding environment must not stand in for the one
            // the arguments name or leave out.
            unsetenv("QUORVEL_MESSAGES_SIM");
            int err = open((home.path() + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, 2);
            std::vector<char*> argv{const_cast<char*>(QUORVEL_AGENT_PATH)};
            for (const auto& a : arguments)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(QUORVEL_AGENT_PATH, argv.data());
            // Reached only when execv fails. _exit ends the forked copy without running the test
            // process's exit handlers a second time.
            _exit(127);
        }
        // fork returns long before the agent listens, so the health path, which is asked without a
        // token, is polled until it answers.
        ASSERT_TRUE(eventually(
            [&] { return fetch(port, "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n").has_value(); },
            std::chrono::seconds(30)));
    }
    std::optional<ClientResponse> call(const std::string& target, const std::string& body) {
        return fetch(port,
                     "POST " + target +
                         " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer secret-token\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
    }
};

} // namespace

TEST_F(AgentSendFixture, SendsThroughTheNamedSimulatorAndStartsWithNoUploadsLeft) {
    // The leftover has to exist before start, since it is the agent's startup that empties the
    // directory.
    writeWholeFile(support() + "/uploads/0B0E5A1E-0000-4000-8000-000000000000.jpg", "from an earlier run");
    start({"--messages-sim", QUORVEL_MESSAGES_SIM_PATH});
    EXPECT_TRUE(std::filesystem::is_empty(support() + "/uploads"));

    auto upload = call("/api/v1/uploads?filename=p.png", "png bytes");
    ASSERT_TRUE(upload);
    ASSERT_EQ(upload->status, 201) << upload->body;
    // The upload's token serves as the attachment path and comes back as the attachment's
    // filename.
    std::string token = JSONCoding::decode(upload->body)["token"];
    auto sent =
        call("/api/v1/messages",
             Json{{"chat_guid", "iMessage;+;chat99"}, {"text", "hello"}, {"attachment_path", token}}.dump());
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->status, 201) << sent->body;
    Json body = JSONCoding::decode(sent->body);
    EXPECT_EQ(body["chat_guid"], "iMessage;+;chat99");
    EXPECT_EQ(body["message"]["attachments"][0]["filename"], token);
}

TEST_F(AgentSendFixture, WithoutASimulatorMessagesIsNotRunning) {
    start({});
    auto sent = call("/api/v1/messages", R"({"chat_guid": "iMessage;+;chat99", "text": "hello"})");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 500);
    EXPECT_EQ(JSONCoding::decode(sent->body)["detail"], "Messages.app could not be launched.");
}

TEST_F(AgentSendFixture, TheDemoSendsThroughTheSimulatorBuiltBesideTheAgent) {
    start({"--demo"});
    // This chat is not the one SetUp wrote: the demo works on its own home under the support
    // directory.
    auto sent = call("/api/v1/messages",
                     R"({"chat_guid": "iMessage;+;chat771203344", "text": "hello from the demo"})");
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->status, 201) << sent->body;
    Json message = JSONCoding::decode(sent->body)["message"];
    EXPECT_EQ(message["text"], "hello from the demo");
    EXPECT_EQ(message["chat_guid"], "iMessage;+;chat771203344");
    EXPECT_TRUE(std::filesystem::exists(support() + "/demo-home/Library/Messages/messages-sim.json"));
}
