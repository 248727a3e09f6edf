#include "platform/Sandbox.h"

#include "platform/SystemInfo.h"

#include <cerrno>
#include <cstdlib>
#include <mach/mach.h>
#include <malloc/malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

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

// The size of the process's address space now: what XNU compares a new address-space limit with. A macOS
// process maps several GB (the shared library cache among them) before it allocates anything, and XNU
// refuses a limit below what is mapped.
std::optional<uint64_t> mappedBytes() {
    mach_task_basic_info_data_t info{};
    mach_msg_type_number_t count = MACH_TASK_BASIC_INFO_COUNT;
    if (task_info(mach_task_self(), MACH_TASK_BASIC_INFO, reinterpret_cast<task_info_t>(&info), &count) !=
        KERN_SUCCESS)
        return std::nullopt;
    return info.virtual_size;
}

bool isDirectory(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

void prepareForSandbox() {
    // Inside Quorvel.app the image library's loaders (HEIF, JPEG XL) and libheif's codecs are the bundle's
    // own, in Contents/PlugIns: libvips looks for its modules under $VIPSHOME/lib and libheif for its
    // plugins in LIBHEIF_PLUGIN_PATH, and neither could open a file once the decoder is confined. Outside a
    // bundle (a build folder) the libraries' own folders serve.
    auto executable = executablePath();
    if (!executable)
        return;
    const std::string plugIns = executable->substr(0, executable->rfind('/')) + "/../PlugIns";
    if (isDirectory(plugIns + "/vips/lib"))
        setenv("VIPSHOME", (plugIns + "/vips").c_str(), 1);
    if (isDirectory(plugIns + "/libheif"))
        setenv("LIBHEIF_PLUGIN_PATH", (plugIns + "/libheif").c_str(), 1);
}

void releaseFreeMemory() {
    malloc_zone_pressure_relief(nullptr, 0);
}

Result<void> enterSandbox(const SandboxLimits& limits) {
    // The limit is on growth: what is mapped now (the libraries, the image library started) plus the
    // decoder's allowance. XNU checks a process's whole address space against it (RLIMIT_AS, which it has
    // enforced since macOS 12) and refuses one below what is already mapped.
    auto mapped = mappedBytes();
    if (!mapped)
        return Error("Could not measure the decoder's address space.");
    if (auto set = setLimit(RLIMIT_AS, *mapped + limits.addressSpaceBytes, "address space"); !set)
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
