#pragma once

#include "base/JSONCoding.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sim {

// One script of the two forms the agent sends, read back: its target and its send lines in order.
struct SimulatorScript {
    class SyntaxError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    struct Send {
        bool isFile = false;
        std::string value; // the text, or the file's path
    };

    bool toChat = false;
    std::string target; // the chat guid, or the participant's address
    // The accounts a participant is looked up in, in order of preference ("iMessage", "SMS").
    std::vector<std::string> services;
    std::vector<Send> sends;

    // Throws SyntaxError for anything that is not exactly one of the two forms.
    static SimulatorScript parse(std::string_view script);
    Json toJSON() const;
};

} // namespace quorvel::sim
