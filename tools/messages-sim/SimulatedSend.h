#pragma once

#include "SimulatorScript.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quorvel::sim {

// Carries out a script's sends as Messages would record them in the database under `home`: one from-me
// message per send line with its chat join, a handle and a one-to-one chat for a first send to an address,
// and for a file a copy under Library/Messages/Attachments with its attachment row; all in one transaction.
class SimulatedSend {
public:
    // A failure as Messages reports it: AppleScript's error number and message.
    class ScriptError : public std::runtime_error {
    public:
        ScriptError(int64_t number, const std::string& message)
            : std::runtime_error(message), m_number(number) {}
        int64_t number() const { return m_number; }

    private:
        int64_t m_number;
    };

    static void perform(const SimulatorScript& script, const std::string& home, std::chrono::sys_seconds now);

    // A file copied where Messages keeps attachments, under `home`; fails with "file not found".
    struct StagedFile {
        std::string guid;
        std::string storedPath; // as the database holds it, from "~"
        std::string fullPath;
        std::string transferName;
        int64_t bytes = 0;
    };
    static StagedFile stage(const std::string& source, const std::string& home);
};

} // namespace quorvel::sim
