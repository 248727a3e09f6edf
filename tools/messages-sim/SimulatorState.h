#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::sim {

// What the simulated Messages is doing, kept in messages-sim.json beside the database so that tests and the
// demo can set it: whether it runs, whether it can be launched, the Automation answer, a failure to report.
struct SimulatorState {
    struct Failure {
        int64_t number = 0;
        std::string message;
    };

    static constexpr const char* fileName = "messages-sim.json";

    bool running = false;
    bool launchFails = false;
    std::string automation = "granted"; // "granted", "denied" or "notDetermined"
    std::optional<Failure> failure;

    // A missing or unreadable file is the default state.
    static SimulatorState load(const std::string& path);
    // Atomically; false when the file could not be written.
    bool save(const std::string& path) const;
    std::string encode() const;
};

} // namespace quorvel::sim
