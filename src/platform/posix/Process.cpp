#include "platform/Process.h"

#include "platform/SocketOptions.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quorvel::platform {

namespace {
struct Pipe {
    int fd[2] = {-1, -1};
    bool open() { return pipe(fd) == 0; }
    void closeEnd(int i) {
        if (fd[i] >= 0)
            ::close(fd[i]);
        fd[i] = -1;
    }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
};

// The child's standard streams. Once it runs, this process holds the writing end of `in` and the reading
// ends of `out` and `err`, each closed as soon as it is done with.
struct ChildPipes {
    Pipe in, out, err;

    bool open() {
        if (!in.open() || !out.open() || !err.open())
            return false;
        for (int fd : {in.fd[1], out.fd[0], err.fd[0]})
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        return true;
    }
    bool outputOpen() const { return out.fd[0] >= 0 || err.fd[0] >= 0; }
};

// Strings as an argument or environment vector: pointers into `strings`, then a null.
std::vector<char*> vectorOf(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The inherited environment with the given variables added or replaced, as "name=value" entries.
std::vector<std::string> childEnvironment(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        size_t eq = entry.find('=');
        if (eq != std::string::npos)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : changes)
        env[k] = v;
    std::vector<std::string> entries;
    for (const auto& [k, v] : env)
        entries.push_back(k + "=" + v);
    return entries;
}

// Starts the child on the pipes and leaves this process only its own ends, not blocking; the error is
// posix_spawn's.
Result<pid_t> spawn(const std::string& executable, const std::vector<std::string>& arguments,
                    const ProcessOptions& options, ChildPipes& pipes, const std::string& doing) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes.in.fd[0], 0);
    posix_spawn_file_actions_adddup2(&actions, pipes.out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipes.err.fd[1], 2);

    std::vector<std::string> argvStore;
    argvStore.push_back(executable);
    argvStore.insert(argvStore.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envStore = childEnvironment(options.environment);
    auto argv = vectorOf(argvStore);
    auto envp = vectorOf(envStore);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return Error::fromErrno(rc, doing);
    pipes.in.closeEnd(0);
    pipes.out.closeEnd(1);
    pipes.err.closeEnd(1);
    for (int fd : {pipes.in.fd[1], pipes.out.fd[0], pipes.err.fd[0]})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return pid;
}

// Writes what the child's input can take now; the input is closed once all of it is written, or when the
// child can no longer take it.
void feedInput(Pipe& in, const std::string& input, size_t& written) {
    ssize_t w = ::write(in.fd[1], input.data() + written, input.size() - written);
    if (w > 0)
        written += static_cast<size_t>(w);
    if (w < 0 && errno != EAGAIN && errno != EINTR)
        written = input.size();
    if (written >= input.size())
        in.closeEnd(1);
}

// Appends what one of the child's outputs holds now; closes it at its end or on a read error.
void readOutput(Pipe& pipe, std::string& into) {
    char buffer[16384];
    ssize_t r = ::read(pipe.fd[0], buffer, sizeof buffer);
    if (r > 0)
        into.append(buffer, static_cast<size_t>(r));
    else if (r == 0 || (errno != EAGAIN && errno != EINTR))
        pipe.closeEnd(0);
}

// What to wait for: room in the input while it is open, data in each output that is open.
std::vector<pollfd> openEnds(const ChildPipes& pipes) {
    std::vector<pollfd> fds;
    if (pipes.in.fd[1] >= 0)
        fds.push_back({pipes.in.fd[1], POLLOUT, 0});
    if (pipes.out.fd[0] >= 0)
        fds.push_back({pipes.out.fd[0], POLLIN, 0});
    if (pipes.err.fd[0] >= 0)
        fds.push_back({pipes.err.fd[0], POLLIN, 0});
    return fds;
}

// Feeds the input and reads both outputs until the child closes them; past the deadline the child is
// killed and the result says it timed out.
void collectOutput(pid_t pid, ChildPipes& pipes, const std::string& input,
                   std::chrono::steady_clock::time_point deadline, ProcessResult& result) {
    size_t written = 0;
    if (input.empty())
        pipes.in.closeEnd(1);
    while (pipes.outputOpen()) {
        std::vector<pollfd> fds = openEnds(pipes);
        int wait = -1;
        if (deadline != std::chrono::steady_clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                result.timedOut = true;
                kill(pid, SIGKILL);
                return;
            }
            wait = static_cast<int>(left.count());
        }
        int n = poll(fds.data(), fds.size(), wait);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;
        for (const auto& p : fds) {
            if (!p.revents)
                continue;
            if (p.fd == pipes.in.fd[1])
                feedInput(pipes.in, input, written);
            else if (p.fd == pipes.out.fd[0])
                readOutput(pipes.out, result.standardOutput);
            else
                readOutput(pipes.err, result.standardError);
        }
    }
}

// Waits for the child to end, killing it at the deadline: a child that closed its outputs may still be
// running. Its exit status, or -1 when it did not exit normally or was killed.
void reap(pid_t pid, std::chrono::steady_clock::time_point deadline, ProcessResult& result) {
    int status = 0;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        bool waitAtOnce = result.timedOut || deadline == std::chrono::steady_clock::time_point::max();
        pid_t ended = waitpid(pid, &status, waitAtOnce ? 0 : WNOHANG);
        if (ended < 0 && errno == EINTR)
            continue;
        if (ended != 0)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            continue;
        }
        std::this_thread::sleep_for(std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline - std::chrono::steady_clock::now()) +
                                                        std::chrono::milliseconds(1)));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    if (!result.timedOut && WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
}
} // namespace

Result<ProcessResult> runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                                 const ProcessOptions& options) {
    const std::string doing = "Could not start " + executable;
    // A child that exits before reading its input must not end this process.
    ignoreBrokenPipe();
    ChildPipes pipes;
    if (!pipes.open())
        return Error::fromErrno(errno, doing);
    auto pid = spawn(executable, arguments, options, pipes, doing);
    if (!pid)
        return pid.error();
    auto deadline = options.timeout ? std::chrono::steady_clock::now() + *options.timeout
                                    : std::chrono::steady_clock::time_point::max();
    ProcessResult result;
    collectOutput(*pid, pipes, options.standardInput, deadline, result);
    pipes.in.closeEnd(1);
    reap(*pid, deadline, result);
    return result;
}

} // namespace quorvel::platform
