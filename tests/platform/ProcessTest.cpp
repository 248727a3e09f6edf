#include "platform/Process.h"

#include <chrono>
#include <gtest/gtest.h>

using namespace quorvel;

TEST(Process, AnExecutableThatCannotBeStartedFailsWithTheReason) {
    auto result = platform::runProcess("/nonexistent/tool", {"--version"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(result.error().description(), "Could not start /nonexistent/tool: No such file or directory.");

    auto ran = platform::runProcess("/bin/sh", {"-c", "echo out; exit 3"});
    ASSERT_TRUE(ran);
    EXPECT_FALSE(ran->succeeded());
    EXPECT_EQ(ran->exitStatus, 3);
    EXPECT_EQ(ran->standardOutput, "out\n");
}

TEST(Process, InputLargerThanAPipeGoesInWhileBothOutputsComeBack) {
    // 1 MiB through cat: the child blocks on its output unless it is read while the input is still going in.
    std::string input(1 << 20, 'x');
    for (size_t i = 0; i < input.size(); i += 4099)
        input[i] = static_cast<char>('a' + i % 26);
    auto ran = platform::runProcess(
        "/bin/sh", {"-c", "cat; echo \"$QUORVEL_PROCESS_TEST\" >&2"},
        {.standardInput = input, .environment = {{"QUORVEL_PROCESS_TEST", "given"}}, .timeout = {}});
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->succeeded());
    EXPECT_TRUE(ran->standardOutput == input) << ran->standardOutput.size() << " bytes came back";
    EXPECT_EQ(ran->standardError, "given\n");
}

TEST(Process, AChildPastItsDeadlineIsKilledAndWhatItWroteIsKept) {
    struct Case {
        const char* script;
        const char* output;
    };
    for (auto [script, output] : {
             Case{"echo early; exec sleep 30", "early\n"},
             // One that closed its outputs is still held to the deadline.
             Case{"exec python3 -c 'import os, time; os.closerange(1, 4096); time.sleep(30)'", ""},
         }) {
        auto started = std::chrono::steady_clock::now();
        auto ran = platform::runProcess(
            "/bin/sh", {"-c", script},
            {.standardInput = {}, .environment = {}, .timeout = std::chrono::milliseconds(300)});
        ASSERT_TRUE(ran) << script;
        EXPECT_TRUE(ran->timedOut) << script;
        EXPECT_EQ(ran->exitStatus, -1) << script;
        EXPECT_EQ(ran->standardOutput, output);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << script;
    }

    // A child that exits without reading its input ends the run normally, and this process goes on.
    auto closed =
        platform::runProcess("/bin/sh", {"-c", "exit 0"},
                             {.standardInput = std::string(1 << 20, 'y'), .environment = {}, .timeout = {}});
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->succeeded());
}
