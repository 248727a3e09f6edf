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

    static AgentOptions parse(const std::vector<std::string>& arguments);
    static std::string usage();
};

} // namespace quorvel
