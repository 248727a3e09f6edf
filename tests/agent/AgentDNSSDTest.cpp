/*
 * Hands the agent's path and a fresh directory to a shell script and judges the output it
 * captured. The exit status decides first whether there is anything to judge; then the browser's
 * record for the service is picked out and its port and TXT keys are checked.
 */
#include "TempDirectory.h"
#include "platform/Process.h"

#include <gtest/gtest.h>
#include <iostream>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// The advertisement end to end: the agent in a network namespace of its own, a DNS-SD browser in another.
TEST(AgentDNSSD, ABrowserOnTheNetworkSeesTheAgentsRecordWithItsTXTKeys) {
    TempDirectory work;
    platform::ProcessOptions options;
    options.timeout = std::chrono::seconds(90);
    auto run = platform::runProcess(
        "/bin/bash", {QUORVEL_SOURCE_DIR "/tests/agent/dnssd-namespaces.sh", QUORVEL_AGENT_PATH, work.path()},
        options);
    ASSERT_TRUE(run) << run.error().description();
    const platform::ProcessResult& result = *run;
    // Printed before the checks, so the output is there even when one of them ends the test.
    std::cout << result.standardOutput << result.standardError;
    // Status 77 means skipped, so it is handled before 0 is demanded.
    if (result.exitStatus == 77)
        GTEST_SKIP() << result.standardOutput;
    ASSERT_FALSE(result.timedOut);
    ASSERT_EQ(result.exitStatus, 0);

    const std::string& out = result.standardOutput;
    // avahi-browse --parsable: "=;interface;protocol;name;type;domain;host;address;port;TXT…"
    std::string record;
    // The newline in the pattern ties the match to the start of a line, and at + 1 steps over it.
    // With several matching records the last one is kept.
    for (size_t at = out.find("\n=;"); at != std::string::npos; at = out.find("\n=;", at + 1)) {
        std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
        if (line.find(";_quorvel._tcp;") != std::string::npos)
            record = line;
    }
    ASSERT_FALSE(record.empty()) << "no resolved _quorvel._tcp record";
    EXPECT_NE(record.find(";8787;"), std::string::npos);
    EXPECT_NE(record.find("\"v=1.0.4\""), std::string::npos);
    EXPECT_NE(record.find("\"tls=1\""), std::string::npos);
    EXPECT_NE(record.find("\"id="), std::string::npos);
    EXPECT_NE(record.find("\"fp="), std::string::npos);
    EXPECT_NE(out.find("\"local_network\":\"granted\""), std::string::npos);
}

} // namespace
