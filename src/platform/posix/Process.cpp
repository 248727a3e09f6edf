#include "platform/Process.h"

#include "platform/SocketOptions.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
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
} // namespace

Result<ProcessResult> runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                                 const ProcessOptions& options) {
    const std::string doing = "Could not start " + executable;
    ProcessResult result;
    // A child that exits before reading its input must not end this process.
    ignoreBrokenPipe();
    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open())
        return Error::fromErrno(errno, doing);
    for (int fd : {in.fd[1], out.fd[0], err.fd[0]})
        fcntl(fd, F_SETFD, FD_CLOEXEC);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

    std::vector<std::string> argvStore;
    argvStore.push_back(executable);
    argvStore.insert(argvStore.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argvStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        size_t eq = entry.find('=');
        if (eq != std::string::npos)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : options.environment)
        env[k] = v;
    std::vector<std::string> envStore;
    for (const auto& [k, v] : env)
        envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return Error::fromErrno(rc, doing);
    in.closeEnd(0);
    out.closeEnd(1);
    err.closeEnd(1);
    for (int fd : {in.fd[1], out.fd[0], err.fd[0]})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    size_t written = 0;
    if (options.standardInput.empty())
        in.closeEnd(1);
    auto deadline = options.timeout ? std::chrono::steady_clock::now() + *options.timeout
                                    : std::chrono::steady_clock::time_point::max();
    char buffer[16384];
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        std::vector<pollfd> fds;
        if (in.fd[1] >= 0)
            fds.push_back({in.fd[1], POLLOUT, 0});
        if (out.fd[0] >= 0)
            fds.push_back({out.fd[0], POLLIN, 0});
        if (err.fd[0] >= 0)
            fds.push_back({err.fd[0], POLLIN, 0});
        int wait = -1;
        if (options.timeout) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                result.timedOut = true;
                kill(pid, SIGKILL);
                break;
            }
            wait = static_cast<int>(left.count());
        }
        int n = poll(fds.data(), fds.size(), wait);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        for (const auto& p : fds) {
            if (!p.revents)
                continue;
            if (p.fd == in.fd[1]) {
                ssize_t w = ::write(in.fd[1], options.standardInput.data() + written,
                                    options.standardInput.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                if (w < 0 && errno != EAGAIN && errno != EINTR)
                    written = options.standardInput.size();
                if (written >= options.standardInput.size())
                    in.closeEnd(1);
                continue;
            }
            bool isOut = p.fd == out.fd[0];
            ssize_t r = ::read(p.fd, buffer, sizeof buffer);
            if (r > 0) {
                (isOut ? result.standardOutput : result.standardError).append(buffer, static_cast<size_t>(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                (isOut ? out : err).closeEnd(0);
            }
        }
    }
    in.closeEnd(1);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!result.timedOut && WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    return result;
}

} // namespace quorvel::platform
