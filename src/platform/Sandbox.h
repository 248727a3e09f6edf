#pragma once

#include "base/Result.h"

#include <cstdint>
#include <string>
#include <vector>

// The confinement of a process that handles untrusted bytes (the image decoder): entered once, after the
// process has loaded everything it needs, and never left.
namespace quorvel::platform {

struct SandboxLimits {
    uint64_t addressSpaceBytes = uint64_t{1} << 30;
    uint64_t cpuSeconds = 300;
    // Descriptors the process may hold, counting those it already has.
    uint64_t openFiles = 32;
};

// First thing in main(), before any thread starts and before the image library loads: what the limits
// need of the process's set-up, and on macOS where the image library finds the loaders the app bundle
// carries (once confined, the process can open no file to find them).
void prepareForSandbox();

// No new privileges, the resource limits, and a filter that ends the process on any system call outside
// reading and writing descriptors it already holds, memory, threads, time and exit: no path is opened, no
// socket made, no process started. Fails (and the caller must not go on) when the system refuses any part.
Result<void> enterSandbox(const SandboxLimits& limits);

// The names of the system calls the filter lets through.
std::vector<std::string> sandboxAllowedCalls();

// Hands the memory the process has freed back to the system: a decoder waiting for its next picture
// keeps only what it holds.
void releaseFreeMemory();

// For the tests that prove the filter is on: makes one call it forbids, which ends the process with SIGSYS
// (on macOS, whose sandbox refuses the call instead, the refusal ends it). Returns only when the call was
// let through (whatever it answered).
enum class ForbiddenCall { openFile, makeSocket };
void attemptForbiddenCall(ForbiddenCall call);

} // namespace quorvel::platform
