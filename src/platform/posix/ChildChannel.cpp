/*
 * Starts a helper process that has one end of a socket pair as its standard input, and exchanges
 * frames over such a socket. A frame is an eight-byte length followed by that many bytes of
 * payload, and may carry one descriptor. sendFrame() and receiveFrame() loop over partial
 * transfers, so one frame must be finished before another starts in the same direction.
 * ChildProcess records how the child ended in m_ending, which running(), ending(), kill() and the
 * destructor consult before they use the process id.
 */
#include "platform/ChildChannel.h"

#include "platform/SocketOptions.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel::platform {

namespace {

#ifdef MSG_NOSIGNAL
// Writing to a helper that has gone then fails with EPIPE instead of raising SIGPIPE.
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;
#endif
#ifdef MSG_CMSG_CLOEXEC
// Marks a received descriptor close-on-exec as it arrives, so that a process started from another
// thread at that moment does not inherit it.
constexpr int receiveFlags = MSG_CMSG_CLOEXEC;
#else
constexpr int receiveFlags = 0;
#endif

constexpr size_t headerBytes = 8;

Error timedOut() {
    return Error("The helper process did not answer in time.", std::make_error_code(std::errc::timed_out));
}

// Turns a waitpid() status into words that follow a subject: an exit with code 3 gives "exited
// with status 3".
std::string describe(int status) {
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
               std::string(strsignal(WTERMSIG(status))) + ")";
    return "ended";
}

Error endedEarly() {
    return Error("The helper process closed its end in the middle of a message.",
                 std::make_error_code(std::errc::connection_aborted));
}

// Waits until the socket can be read or the deadline passes.
Result<void> awaitReadable(int socket, std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Without a deadline there is no wait here: the recvmsg() that follows does the blocking.
    if (!deadline)
        return {};
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return timedOut();
        pollfd entry{socket, POLLIN, 0};
        // The cast above drops the fraction of a millisecond, so one is added: with 1.5 ms left
        // this waits 2 ms. A wait over 60 seconds is cut there, which keeps the value within an
        // int, and the loop then works out what is left.
        int ready = poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000)));
        if (ready > 0)
            return {};
        if (ready < 0 && errno != EINTR)
            return Error::fromErrno(errno, "Could not wait for the helper process");
    }
}

// Up to `length` bytes into `into`, keeping a descriptor that comes beside them. 0 at the end of the stream.
Result<size_t> receiveSome(int socket, char* into, size_t length, Descriptor& descriptor,
                           std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        if (auto ready = awaitReadable(socket, deadline); !ready)
            return ready.error();
        iovec part{into, length};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        // Built anew for each try, since recvmsg() overwrites the control length and the flags.
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t received = recvmsg(socket, &message, receiveFlags);
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0)
            return Error::fromErrno(errno, "Could not read from the helper process");
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            // cmsg_len counts the header too. The padding in CMSG_SPACE can leave room for a
            // second descriptor: on 64-bit Linux it gives 24 bytes, 16 of them header, and the
            // other 8 hold two ints.
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                // One descriptor per frame: any other is closed at once.
                if (descriptor.valid())
                    ::close(fd);
                else
                    descriptor = Descriptor(fd);
            }
        }
        return static_cast<size_t>(received);
    }
}

// True once `length` bytes are in, which for 0 is at once; false when the stream ends before that.
// The deadline is a point in time, so repeated reads do not extend it.
Result<bool> receiveExactly(int socket, char* into, size_t length, Descriptor& descriptor,
                            std::optional<std::chrono::steady_clock::time_point> deadline) {
    size_t done = 0;
    while (done < length) {
        auto got = receiveSome(socket, into + done, length - done, descriptor, deadline);
        if (!got)
            return got.error();
        if (*got == 0)
            return false;
        done += *got;
    }
    return true;
}

} // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.release();
    }
    return *this;
}

Descriptor::~Descriptor() {
    if (m_fd >= 0)
        ::close(m_fd);
}

Result<Descriptor> openForReading(const std::string& path) {
    // Not blocking, so that a pipe in the file's place cannot hold the caller; it is refused below.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return Error::fromErrno(errno, "Could not open " + path);
    // Asked of the open descriptor and not of the path, so the answer is about the file that will
    // be read even if the path is replaced meanwhile.
    struct stat status {};
    if (fstat(fd.get(), &status) != 0)
        return Error::fromErrno(errno, "Could not read the attributes of " + path);
    if (!S_ISREG(status.st_mode))
        return Error("Could not open " + path + ": it is not a regular file.",
                     std::make_error_code(std::errc::invalid_argument));
    // The flag was needed for the open alone; the caller gets a descriptor without it.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Reads from the descriptor's current position and leaves it open.
Result<std::string> readToEnd(int fd, size_t limit) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Error::fromErrno(errno, "Could not read the file");
        if (got == 0)
            return bytes;
        // Tested before appending, so `bytes` stays within the limit. With a limit of 100,000,
        // reads of 65,536 and 34,464 bytes pass and one more byte fails.
        if (bytes.size() + static_cast<size_t>(got) > limit)
            return Error("The file is larger than " + std::to_string(limit) + " bytes.",
                         std::make_error_code(std::errc::file_too_large));
        bytes.append(buffer, static_cast<size_t>(got));
    }
}

Result<bool> awaitReadable(int socket, std::chrono::milliseconds timeout) {
    pollfd entry{socket, POLLIN, 0};
    for (;;) {
        // A negative timeout would make poll() wait without end; here it becomes 0, a look that
        // returns at once. One poll waits 60 seconds at most.
        int ready = poll(&entry, 1, static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, 60'000)));
        // True means that a read would not block, which is also so when the other end has closed.
        if (ready >= 0)
            return ready > 0;
        if (errno != EINTR)
            return Error::fromErrno(errno, "Could not wait for the helper process");
    }
}

std::optional<FileVersion> fileVersion(const Descriptor& file) {
    struct stat status {};
    if (!file.valid() || fstat(file.get(), &status) != 0)
        return std::nullopt;
#ifdef __APPLE__
    const timespec& modified = status.st_mtimespec;
#else
    const timespec& modified = status.st_mtim;
#endif
    // The time is in nanoseconds since the epoch: 5 s and 250 ns become 5,000,000,250.
    return FileVersion{static_cast<uint64_t>(status.st_size),
                       static_cast<int64_t>(modified.tv_sec) * 1'000'000'000 + modified.tv_nsec};
}

// A negative `descriptor` sends none. One that is sent stays open here, and the receiver gets a
// copy of its own.
Result<void> sendFrame(int socket, std::string_view payload, int descriptor) {
    if (payload.size() > maxFrameBytes)
        return Error("The message for the helper process is too large.",
                     std::make_error_code(std::errc::message_size));
    char header[headerBytes];
    uint64_t length = payload.size();
    // Least significant byte first, whatever the machine's own order: a length of 300 goes out as
    // 0x2C, 0x01 and six zeros.
    for (size_t i = 0; i < headerBytes; ++i)
        header[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    // The header goes first and carries the descriptor; the payload follows in as many writes as it takes.
    iovec part{header, headerBytes};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (descriptor >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &descriptor, sizeof descriptor);
    }
    size_t sent = 0;
    while (sent < headerBytes) {
        // `message` points at `part`, so this moves the next sendmsg() past the bytes already
        // sent.
        part = {header + sent, headerBytes - sent};
        ssize_t n = sendmsg(socket, &message, sendFlags);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error::fromErrno(errno, "Could not write to the helper process");
        sent += static_cast<size_t>(n);
        // The descriptor went with the first bytes; another round for the rest of the header must
        // not send it again.
        message.msg_control = nullptr;
        message.msg_controllen = 0;
    }
    sent = 0;
    while (sent < payload.size()) {
        ssize_t n = ::send(socket, payload.data() + sent, payload.size() - sent, sendFlags);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error::fromErrno(errno, "Could not write to the helper process");
        sent += static_cast<size_t>(n);
    }
    return {};
}

Result<std::optional<Frame>> receiveFrame(int socket,
                                          std::optional<std::chrono::steady_clock::time_point> deadline) {
    Frame frame;
    char header[headerBytes];
    auto first = receiveSome(socket, header, headerBytes, frame.descriptor, deadline);
    if (!first)
        return first.error();
    // An end between frames is an ordinary close and gives an empty optional; after the first
    // header byte it is an error.
    if (*first == 0)
        return std::optional<Frame>();
    // A stream socket may deliver the header in pieces: after 3 bytes, the other 5 are read here.
    if (*first < headerBytes) {
        auto rest = receiveExactly(socket, header + *first, headerBytes - *first, frame.descriptor, deadline);
        if (!rest)
            return rest.error();
        if (!*rest)
            return endedEarly();
    }
    uint64_t length = 0;
    for (size_t i = 0; i < headerBytes; ++i)
        length |= static_cast<uint64_t>(static_cast<uint8_t>(header[i])) << (8 * i);
    // Checked before the resize, so that a wrong length cannot ask for an enormous buffer.
    if (length > maxFrameBytes)
        return Error("The helper process sent a message of " + std::to_string(length) + " bytes.",
                     std::make_error_code(std::errc::message_size));
    frame.payload.resize(length);
    auto body = receiveExactly(socket, frame.payload.data(), length, frame.descriptor, deadline);
    if (!body)
        return body.error();
    if (!*body)
        return endedEarly();
    return std::optional<Frame>(std::move(frame));
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::string& executable,
                                                          const std::vector<std::string>& arguments) {
    const std::string doing = "Could not start " + executable;
    ignoreBrokenPipe();
    int pair[2];
#ifdef SOCK_CLOEXEC
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return Error::fromErrno(errno, doing);
#else
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return Error::fromErrno(errno, doing);
    fcntl(pair[0], F_SETFD, FD_CLOEXEC);
    fcntl(pair[1], F_SETFD, FD_CLOEXEC);
#endif
    // Owned from here on, so each return below closes them. On success `theirs` and `errorsWrite`
    // are closed as well when the function returns; while this process held them, it would not see
    // the end of either stream.
    Descriptor ours(pair[0]);
    Descriptor theirs(pair[1]);
    int errorPipe[2];
    if (pipe(errorPipe) != 0)
        return Error::fromErrno(errno, doing);
    Descriptor errorsRead(errorPipe[0]);
    Descriptor errorsWrite(errorPipe[1]);
    fcntl(errorsRead.get(), F_SETFD, FD_CLOEXEC);
    fcntl(errorsWrite.get(), F_SETFD, FD_CLOEXEC);
    // Neither end waits: this process reads what is there when it looks, and a child that writes more
    // than the pipe holds loses the rest instead of stopping in the middle of a picture.
    fcntl(errorsRead.get(), F_SETFL, fcntl(errorsRead.get(), F_GETFL) | O_NONBLOCK);
    // O_NONBLOCK belongs to the open pipe end and not to the number, so it also holds for the copy
    // the child gets.
    fcntl(errorsWrite.get(), F_SETFL, fcntl(errorsWrite.get(), F_GETFL) | O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves close-on-exec off on the copy, so the socket reaches the child as descriptor 0
    // and the error pipe as 2. Standard output remains the one this process has.
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, errorsWrite.get(), 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
    // Only the three standard streams reach the child, whatever else this process has open.
    posix_spawn_file_actions_adddup2(&actions, 1, 1);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_CLOEXEC_DEFAULT);
#else
    // File actions run in the order they were added, so the copies above are made before
    // everything from 3 up is closed.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

    std::vector<std::string> store{executable};
    store.insert(store.end(), arguments.begin(), arguments.end());
    // These pointers lead into `store`, which must not change until posix_spawn() has returned.
    std::vector<char*> argv;
    for (auto& a : store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child does not inherit this process's environment: it starts with an empty one, or in a
    // sanitized build with just the options found here.
    std::vector<std::string> variables;
#ifdef QUORVEL_SANITIZED
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            variables.push_back(std::string(name) + "=" + value);
#endif
    std::vector<char*> environment;
    for (auto& variable : variables)
        environment.push_back(variable.data());
    environment.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn() returns its error number instead of setting errno.
    if (rc != 0)
        return Error::fromErrno(rc, doing);
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(ours), std::move(errorsRead)));
}

ChildProcess::~ChildProcess() {
    // After the kill, ending() waits for the child, so that no zombie is left behind.
    if (!m_ending) {
        kill();
        ending();
    }
}

void ChildProcess::kill() {
    // Once the child has been waited for, its id may belong to another process and must not be
    // signalled.
    if (!m_ending)
        ::kill(m_pid, SIGKILL);
}

bool ChildProcess::running() {
    if (m_ending)
        return false;
    int status = 0;
    // With WNOHANG this is a look: 0 means still running. The child's own id means that this call
    // collected it, and its status must be kept now because it can be had only once.
    pid_t done = waitpid(m_pid, &status, WNOHANG);
    if (done == 0)
        return true;
    if (done == m_pid)
        m_ending = describe(status);
    else
        m_ending = "could not be waited for";
    return false;
}

std::string ChildProcess::takeErrorOutput(size_t limit) {
    std::string out;
    char buffer[4096];
    while (m_errors.valid()) {
        ssize_t got = ::read(m_errors.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // With EAGAIN the pipe is just empty for now, and it stays open for the next call.
        if (got <= 0) {
            if (got == 0)
                m_errors = Descriptor(); // the child's end is closed: it ended
            break;
        }
        // Bytes past the limit are still read, then dropped, which makes room in the pipe for the
        // child. With a limit of 5,000, two reads of 4,096 keep 4,096 and 904 bytes.
        size_t room = limit - std::min(limit, out.size());
        out.append(buffer, std::min(room, static_cast<size_t>(got)));
    }
    return out;
}

// Blocks until the child ends, without killing it; later calls return the text kept from the
// first.
std::string ChildProcess::ending() {
    if (m_ending)
        return *m_ending;
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR) {
            m_ending = "could not be waited for";
            return *m_ending;
        }
    }
    m_ending = describe(status);
    return *m_ending;
}

} // namespace quorvel::platform
