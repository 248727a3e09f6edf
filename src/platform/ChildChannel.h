#pragma once

#include "base/Result.h"

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A helper process on the other end of a socket pair, and the length-framed messages (each with at most
// one descriptor beside it) that travel over such a socket.
namespace quorvel::platform {

// A descriptor this process owns; closed when the object goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : m_fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : m_fd(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd = -1;
};

// The regular file opened for reading only, as this process's user; the caller hands the descriptor on.
// Anything else in its place (a directory, a pipe) is refused.
Result<Descriptor> openForReading(const std::string& path);
// Everything from the descriptor's current offset to its end, refusing more than `limit` bytes.
Result<std::string> readToEnd(int fd, size_t limit);

// What tells one version of an open file from another: its size and modification time.
struct FileVersion {
    uint64_t size = 0;
    int64_t modifiedNanoseconds = 0;
    bool operator==(const FileVersion&) const = default;
    auto operator<=>(const FileVersion&) const = default;
};
std::optional<FileVersion> fileVersion(const Descriptor& file);

// The largest message a frame carries.
inline constexpr size_t maxFrameBytes = size_t{512} << 20;

struct Frame {
    std::string payload;
    Descriptor descriptor; // invalid when none came with it
};

// Waits up to `timeout` for the socket to have something to read (or to be closed by its peer).
Result<bool> awaitReadable(int socket, std::chrono::milliseconds timeout);

// Writes one frame, with `descriptor` passed beside it when it is not -1.
Result<void> sendFrame(int socket, std::string_view payload, int descriptor = -1);
// Reads one frame. Absent at a clean end of the stream before a frame began. Fails with
// std::errc::timed_out when the deadline passes first.
Result<std::optional<Frame>> receiveFrame(int socket,
                                          std::optional<std::chrono::steady_clock::time_point> deadline);

// A child started with a socket pair on its standard input and an empty environment; killed and reaped
// when the object goes. Its standard error is a pipe of its own, which this process reads and words as
// it sees fit (a child that writes more than the pipe holds loses the rest rather than waiting).
class ChildProcess {
public:
    static Result<std::unique_ptr<ChildProcess>> start(const std::string& executable,
                                                       const std::vector<std::string>& arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int socket() const { return m_socket.get(); }
    int processId() const { return m_pid; }
    // SIGKILL, at once.
    void kill();
    // Whether the child has not ended yet; reaps it when it has.
    bool running();
    // Waits for the child to end and says how it did: "exited with status 3", "was killed by signal 9".
    std::string ending();
    // What the child wrote to its standard error since the last call, without waiting: the first `limit`
    // bytes of it, the rest dropped.
    std::string takeErrorOutput(size_t limit);

private:
    ChildProcess(int pid, Descriptor socket, Descriptor errors)
        : m_pid(pid), m_socket(std::move(socket)), m_errors(std::move(errors)) {}
    int m_pid;
    Descriptor m_socket;
    Descriptor m_errors;
    std::optional<std::string> m_ending;
};

} // namespace quorvel::platform
