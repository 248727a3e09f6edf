#include "service/AgentOptions.h"

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

// What macOS adds to a launch (Finder's process serial number, user-defaults pairs) never stops the program;
// anything else it does not know still does.
TEST(AgentOptions, LaunchArgumentsOfTheSystemAreSkippedAndOthersStillRefused) {
    using Arguments = std::vector<std::string>;
    struct Case {
        const char* name;
        Arguments arguments;
        bool demo;
        std::optional<std::string> simulator;
        std::optional<std::string> error;
    } cases[] = {
        {"Finder's serial number", {"-psn_0_1234567"}, false, {}, {}},
        {"serial number before a flag", {"-psn_0_42", "--demo"}, true, {}, {}},
        {"defaults pair", {"-NSDocumentRevisionsDebugMode", "YES", "--demo"}, true, {}, {}},
        {"language pair", {"-AppleLanguages", "(de)"}, false, {}, {}},
        {"pair whose value looks like a flag", {"-AppleLocale", "--demo"}, false, {}, {}},
        {"defaults key at the end", {"--demo", "-NSQuitAlwaysKeepsWindows"}, true, {}, {}},
        {"several",
         {"-psn_0_1", "-AppleLanguages", "(en)", "--messages-sim", "/sim", "-NSHighlight", "1"},
         false,
         "/sim",
         {}},
        {"unknown flag", {"--bogus"}, false, {}, "unknown argument: --bogus"},
        {"bare domain prefix is no defaults key", {"-NS"}, false, {}, "unknown argument: -NS"},
        {"other single-dash word", {"-Nope", "x"}, false, {}, "unknown argument: -Nope"},
        {"after a pair, a stray word", {"-NSFoo", "1", "stray"}, false, {}, "unknown argument: stray"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentOptions options = AgentOptions::parse(c.arguments);
        EXPECT_EQ(options.error, c.error);
        EXPECT_EQ(options.demo, c.demo);
        EXPECT_EQ(options.messagesSimulator, c.simulator);
    }
}

} // namespace
