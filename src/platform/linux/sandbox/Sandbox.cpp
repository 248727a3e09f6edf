#include "platform/Sandbox.h"

#include <cerrno>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace quorvel::platform {

namespace {

// What a decoder does after it has started: read and write the descriptors it holds (its socket, the
// pictures it is handed), manage memory and its threads, tell the time and end. Whatever glibc and the
// image libraries call under those names on this machine's architectures; a name this architecture does
// not have is skipped.
constexpr const char* plainCalls[] = {
    "read",
    "readv",
    "pread64",
    "write",
    "writev",
    "pwrite64",
    "lseek",
    "close",
    "fstat",
    "fcntl",
    "dup",
    "recvmsg",
    "recvfrom",
    "sendmsg",
    "sendto",
    // memory
    "brk",
    "mmap",
    "munmap",
    "mremap",
    "mprotect",
    "madvise",
    // threads and their waits
    "futex",
    "set_robust_list",
    "get_robust_list",
    "rseq",
    "sched_yield",
    "sched_getaffinity",
    "gettid",
    "getpid",
    "rt_sigprocmask",
    "rt_sigaction",
    "rt_sigreturn",
    "sigaltstack",
    "restart_syscall",
    "membarrier",
    // time and entropy
    "clock_gettime",
    "clock_getres",
    "gettimeofday",
    "time",
    "times",
    "clock_nanosleep",
    "nanosleep",
    "getrusage",
    "getrandom",
    "sysinfo",
    // the end
    "exit",
    "exit_group",
#ifdef QUORVEL_SANITIZED
    // AddressSanitizer tests whether memory can be read by writing it into a pipe of its own (when a
    // longjmp leaves a frame, as the JPEG and PNG decoders' error handling does).
    "pipe",
    "pipe2",
#endif
};

Result<void> setLimit(int resource, uint64_t value, const char* what) {
    rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    if (setrlimit(resource, &limit) != 0)
        return Error::fromErrno(errno, std::string("Could not limit the ") + what);
    return {};
}

class Filter {
public:
    Filter() : m_context(seccomp_init(SCMP_ACT_KILL_PROCESS)) {}
    ~Filter() {
        if (m_context)
            seccomp_release(m_context);
    }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    Result<void> build() {
        if (!m_context)
            return Error("Could not make the system-call filter.");
        // On every thread, not only the caller: the image library's workers, started while it warmed up,
        // decode pictures too.
        if (int rc = seccomp_attr_set(m_context, SCMP_FLTATR_CTL_TSYNC, 1); rc != 0)
            return Error::fromErrno(-rc, "Could not apply the filter to every thread");
        for (const char* name : plainCalls) {
            int call = seccomp_syscall_resolve_name(name);
            if (call == __NR_SCMP_ERROR)
                continue;
            if (int rc = seccomp_rule_add(m_context, SCMP_ACT_ALLOW, call, 0); rc != 0)
                return Error::fromErrno(-rc, std::string("Could not allow ") + name);
        }
        // New threads only, never new processes: a clone must share the address space as a thread.
        if (int rc = seccomp_rule_add(
                m_context, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD | CLONE_VM, CLONE_THREAD | CLONE_VM));
            rc != 0)
            return Error::fromErrno(-rc, "Could not allow threads");
        // clone3's flags sit in memory the filter cannot read: refused softly, so glibc falls back to clone.
        if (int rc = seccomp_rule_add(m_context, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0); rc != 0)
            return Error::fromErrno(-rc, "Could not refuse clone3");
        // fstat of a descriptor as glibc makes it, never of a path.
        if (int rc = seccomp_rule_add(m_context, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1,
                                      SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
            rc != 0)
            return Error::fromErrno(-rc, "Could not allow fstat");
        // ImageMagick (BMP's loader) asks whether its "BMP:" format prefix names a file: that one question
        // of a path is answered "no such file" instead of ending the process.
        if (int rc = seccomp_rule_add(m_context, SCMP_ACT_ERRNO(ENOENT), SCMP_SYS(newfstatat), 1,
                                      SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, 0));
            rc != 0)
            return Error::fromErrno(-rc, "Could not refuse stat");
        // Signals to its own threads (abort raises one), never to another process.
        if (int rc = seccomp_rule_add(m_context, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
                                      SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid())));
            rc != 0)
            return Error::fromErrno(-rc, "Could not allow signals to its threads");
        // Threads name themselves; nothing else of prctl.
        if (int rc = seccomp_rule_add(m_context, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1,
                                      SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME));
            rc != 0)
            return Error::fromErrno(-rc, "Could not allow thread names");
        return {};
    }

    Result<void> load() {
        if (int rc = seccomp_load(m_context); rc != 0)
            return Error::fromErrno(-rc, "Could not load the system-call filter");
        return {};
    }

private:
    scmp_filter_ctx m_context;
};

} // namespace

void prepareForSandbox() {
    // One heap for every thread. glibc reserves 64 MiB of address space for each thread's own heap, which
    // the limit on the address space counts in full, and gives memory back from such a heap only after
    // reading /proc/sys/vm/overcommit_memory, an open that the filter ends the process for.
    mallopt(M_ARENA_MAX, 1);
}

void releaseFreeMemory() {
    malloc_trim(0);
}

Result<void> enterSandbox(const SandboxLimits& limits) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return Error::fromErrno(errno, "Could not drop new privileges");
#ifndef QUORVEL_SANITIZED
    // The sanitizers reserve terabytes of shadow address space; their builds go without this one limit.
    if (auto set = setLimit(RLIMIT_AS, limits.addressSpaceBytes, "address space"); !set)
        return set;
#endif
    if (auto set = setLimit(RLIMIT_CPU, limits.cpuSeconds, "processor time"); !set)
        return set;
    if (auto set = setLimit(RLIMIT_NOFILE, limits.openFiles, "open files"); !set)
        return set;
    if (auto set = setLimit(RLIMIT_CORE, 0, "core size"); !set)
        return set;
    Filter filter;
    if (auto built = filter.build(); !built)
        return built;
    return filter.load();
}

std::vector<std::string> sandboxAllowedCalls() {
    std::vector<std::string> names;
    for (const char* name : plainCalls)
        if (seccomp_syscall_resolve_name(name) != __NR_SCMP_ERROR)
            names.emplace_back(name);
    names.emplace_back("newfstatat (of a descriptor; of a path refused with ENOENT)");
    names.emplace_back("tgkill (its own threads only)");
    names.emplace_back("clone (threads only)");
    names.emplace_back("clone3 (refused with ENOSYS)");
    names.emplace_back("prctl (PR_SET_NAME only)");
    return names;
}

} // namespace quorvel::platform
