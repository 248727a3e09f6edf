#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// The headless agent's command line.
struct AgentOptions {
    bool printPairing = false;
    bool pairBrowser = false;
    bool demo = false;
    bool help = false;
    bool version = false;
    std::optional<std::string> messagesSimulator;
    std::optional<std::string> error; // set when the command line is not understood

    // Arguments macOS adds to a launch are skipped: the process serial number Finder once passed
    // ("-psn_0_12345") and user-defaults pairs ("-NSDocumentRevisionsDebugMode YES", "-AppleLanguages
    // (de)"), which Cocoa reads itself.
    static AgentOptions parse(const std::vector<std::string>& arguments);
    // How many arguments from `index` on are the system's own (0, 1 or 2).
    static size_t systemLaunchArguments(const std::vector<std::string>& arguments, size_t index);
    static std::string usage();
};

} // namespace quorvel
