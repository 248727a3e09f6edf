#include "platform/Sandbox.h"

#include <cerrno>
#include <malloc/malloc.h>
#include <sys/resource.h>

// The system sandbox's C entry point: deprecated in the headers but the one way for a plain process to
// confine itself with a profile of its own.
extern "C" int sandbox_init(const char* profile, uint64_t flags, char** errorbuf);
extern "C" void sandbox_free_error(char* errorbuf);

namespace quorvel::platform {

namespace {

// Deny by default: the decoder keeps the descriptors it holds and may map memory and the system libraries
// it has already loaded; it opens no file, reaches no network, starts no process and talks to no service.
constexpr const char* profile = R"((version 1)
(deny default)
(allow file-read-metadata (literal "/"))
(allow file-map-executable (subpath "/usr/lib") (subpath "/System/Library"))
(allow sysctl-read)
(allow mach-task-name)
(allow signal (target self))
)";

Result<void> setLimit(int resource, uint64_t value, const char* what) {
    rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    if (setrlimit(resource, &limit) != 0)
        return Error::fromErrno(errno, std::string("Could not limit the ") + what);
    return {};
}

} // namespace

void prepareForSandbox() {}

void releaseFreeMemory() {
    malloc_zone_pressure_relief(nullptr, 0);
}

Result<void> enterSandbox(const SandboxLimits& limits) {
    // macOS takes a limit on the data segment where Linux takes one on the address space.
    if (auto set = setLimit(RLIMIT_DATA, limits.addressSpaceBytes, "memory"); !set)
        return set;
    if (auto set = setLimit(RLIMIT_CPU, limits.cpuSeconds, "processor time"); !set)
        return set;
    if (auto set = setLimit(RLIMIT_NOFILE, limits.openFiles, "open files"); !set)
        return set;
    char* failure = nullptr;
    if (sandbox_init(profile, 0, &failure) != 0) {
        std::string reason = failure ? failure : "unknown reason";
        sandbox_free_error(failure);
        return Error("Could not enter the sandbox: " + reason + ".");
    }
    return {};
}

std::vector<std::string> sandboxAllowedCalls() {
    return {"(the sandbox profile: deny default)"};
}

} // namespace quorvel::platform
