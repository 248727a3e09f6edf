#pragma once

#include "base/Result.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::platform {

struct ProcessOptions {
    // Written to the child's standard input, which is then closed.
    std::string standardInput;
    // Added to (or replacing in) the inherited environment; how secrets reach a tool without its argument
    // list.
    std::vector<std::pair<std::string, std::string>> environment;
    // The child is killed when it runs longer.
    std::optional<std::chrono::milliseconds> timeout;
};

// How a child that was started ended.
struct ProcessResult {
    bool timedOut = false;
    int exitStatus = -1; // -1 when it did not exit normally
    std::string standardOutput;
    std::string standardError;
    bool succeeded() const { return !timedOut && exitStatus == 0; }
};

// Starts the executable directly (no shell) with pipes on all three standard streams and waits for it.
// Fails when the child could not be started.
Result<ProcessResult> runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                                 const ProcessOptions& options = {});

} // namespace quorvel::platform
