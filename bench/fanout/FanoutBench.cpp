// 1,000 open event streams over TLS on a real agent process and one new message: the time from its commit
// until every stream has its frame, and the agent's resident memory per open stream.
//   quorvel-bench-fanout AGENT [--streams N]
#include "TempDirectory.h"
#include "sample/MessagesDatabaseWriter.h"
#include "settings/Config.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Measures how one committed message fans out to many open event streams. main builds a home
// folder with a Messages database and a support folder with port and token, then starts the agent
// process with an environment that points to both, so all of this has to exist before the spawn.
// It then opens the streams one by one, reads the agent's memory before and after, inserts one
// message through its own writer and polls the sockets until each stream has its frame or 30
// seconds have passed.
extern char** environ;

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

// Returns -1 when the status file cannot be read or has no VmRSS line, as for a process that has
// ended. From "VmRSS:  51200 kB" atol skips the blanks after the six-character label and stops
// before the unit, which gives 51200.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

uint16_t freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address has port 0, which makes the kernel pick an unused port; getsockname reads
    // the choice back, in network byte order.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// One event-stream client; blocking until its hello has arrived, then read without blocking.
struct Stream {
    // The destructor releases only what differs from these defaults, so a stream whose open failed
    // halfway is cleaned up too. A copy would release both handles twice, which is why streams are
    // held through unique_ptr.
    int fd = -1;
    SSL* ssl = nullptr;
    std::string received;
    bool gotMessage = false;

    // Use each object for one attempt: a second call would overwrite fd and ssl without releasing
    // them. After false, simply drop the object.
    bool open(SSL_CTX* context, uint16_t port, const std::string& request) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return false;
        ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1 || SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0)
            return false;
        char buffer[4096];
        // Waits for the whole hello frame, not just its first line: "event: hello" followed by
        // half a data line keeps reading until the blank line arrives. The second search starts at
        // the hello, so an earlier blank line does not count.
        while (received.find("event: hello") == std::string::npos ||
               received.find("\n\n", received.find("event: hello")) == std::string::npos) {
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            received.append(buffer, static_cast<size_t>(n));
        }
        received.clear();
        // Only now, because the handshake, the request and the reads above all count on a blocking
        // socket.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        return true;
    }
    void readAvailable() {
        char buffer[4096];
        // Reads until SSL_read has nothing more, since poll sees only the socket and not bytes
        // that OpenSSL has already taken from it. The error queue belongs to the thread and is
        // shared by all streams, so it is emptied before the next stream is read. The text is
        // collected in received, so a marker split over two reads is still found.
        for (;;) {
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) {
                ERR_clear_error();
                return;
            }
            received.append(buffer, static_cast<size_t>(n));
            if (received.find("event: message\n") != std::string::npos)
                gotMessage = true;
        }
    }
    ~Stream() {
        // SSL_free leaves a descriptor set with SSL_set_fd open, so it is closed separately and
        // afterwards.
        if (ssl)
            SSL_free(ssl);
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: quorvel-bench-fanout AGENT [--streams N]\n";
        return 64;
    }
    std::string agentPath = argv[1];
    size_t streams = 1000;
    for (int i = 2; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--streams")
            streams = static_cast<size_t>(std::atol(argv[++i]));
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // For 1,000 streams this asks for 4,256 descriptors, capped at the hard limit. The agent
    // inherits the limit, so it is set before the spawn.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4 * streams + 256);
    setrlimit(RLIMIT_NOFILE, &limit);
    signal(SIGPIPE, SIG_IGN);

    test::TempDirectory work;
    std::string home = work.file("home"), support = work.file("support");
    std::filesystem::create_directories(home + "/Library/Messages");
    std::string database = home + "/Library/Messages/chat.db";
    // Stays open for the whole run, as the measured message goes through the same writer.
    auto writer = std::make_unique<sample::MessagesDatabaseWriter>(database);
    writer->addChat({.guid = "bench-chat", .chatIdentifier = "bench-chat"});
    for (int i = 0; i < 100; ++i)
        writer->addMessage(
            {.text = "history",
             .date = sample::appleNanoseconds(sample::Date(std::chrono::seconds(1700000000 + i))),
             .chats = {1}});
    std::string token;
    uint16_t port = freePort();
    {
        Config config(support);
        // The service reads the settings in memory, saved or not.
        (void)config.mutate([&](Config::Settings& s) {
            s.port = port;
            s.bindAllInterfaces = false;
            s.advertiseBonjour = false;
        });
        token = config.settings().token;
    }

    // The environment vector holds bare pointers into these strings, so they must stay alive and
    // unchanged until the spawn. The inherited values of both variables are left out of the copy,
    // so each name appears once.
    std::string homeVariable = "HOME=" + home, supportVariable = "QUORVEL_SUPPORT_DIR=" + support;
    std::vector<char*> environment;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "QUORVEL_SUPPORT_DIR=", 20) != 0)
            environment.push_back(*e);
    environment.push_back(homeVariable.data());
    environment.push_back(supportVariable.data());
    environment.push_back(nullptr);
    std::vector<char*> agentArgs = {agentPath.data(), nullptr};
    pid_t agent = 0;
    if (posix_spawn(&agent, agentPath.c_str(), nullptr, nullptr, agentArgs.data(), environment.data()) != 0) {
        std::cerr << "could not start " << agentPath << "\n";
        return 1;
    }

    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    const std::string request =
        "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    // The first stream also tells when the agent listens.
    std::vector<std::unique_ptr<Stream>> open;
    // Tries for about ten seconds (200 times 50 ms) plus the time of the attempts. The probe is
    // closed at the end of its round and is not one of the counted streams, but the agent has then
    // served one full stream before the baseline is read. If no attempt succeeds, the first
    // counted stream fails below and ends the run.
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto probe = std::make_unique<Stream>();
        if (probe->open(context, port, request))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long before = residentKiB(agent);

    auto opening = Clock::now();
    for (size_t i = 0; i < streams; ++i) {
        auto stream = std::make_unique<Stream>();
        if (!stream->open(context, port, request)) {
            std::cerr << "stream " << i << " did not open\n";
            kill(agent, SIGTERM);
            return 1;
        }
        open.push_back(std::move(stream));
    }
    double openSeconds = std::chrono::duration<double>(Clock::now() - opening).count();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long after = residentKiB(agent);

    // Entry i belongs to open[i], so neither vector may be reordered or resized while polling.
    std::vector<pollfd> fds(open.size());
    for (size_t i = 0; i < open.size(); ++i)
        fds[i] = {open[i]->fd, POLLIN, 0};
    auto committed = Clock::now();
    writer->addMessage({.text = "to everyone",
                        .date = sample::appleNanoseconds(
                            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())),
                        .chats = {1}});
    // Taken after addMessage has returned, so the insert itself is not part of the latency.
    committed = std::chrono::steady_clock::now();
    size_t reached = 0;
    Clock::time_point first{}, last{};
    auto deadline = committed + std::chrono::seconds(30);
    while (reached < open.size() && Clock::now() < deadline) {
        // The 100 ms timeout lets the loop check its deadline even when no stream receives
        // anything.
        if (poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        for (size_t i = 0; i < open.size(); ++i) {
            if (!(fds[i].revents & POLLIN) || open[i]->gotMessage)
                continue;
            open[i]->readAvailable();
            if (open[i]->gotMessage) {
                // Taken per stream after its TLS read, so the work on streams handled earlier in
                // the same round is included in the later times.
                auto now = Clock::now();
                if (reached++ == 0)
                    first = now;
                last = now;
                // Stops poll from waking for later input on a finished stream.
                fds[i].events = 0;
            }
        }
    }
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("%zu event streams over TLS opened in %.1f s\n", open.size(), openSeconds);
    std::printf("one new message reached %zu of %zu streams\n", reached, open.size());
    if (reached > 0) {
        std::printf("  commit -> first stream's frame: %8.1f ms\n", ms(first - committed));
        std::printf("  commit -> last stream's frame:  %8.1f ms\n", ms(last - committed));
        std::printf("  first -> last:                  %8.1f ms\n", ms(last - first));
    }
    std::printf("agent resident memory: %ld KiB before, %ld KiB with the streams open\n", before, after);
    // Growth from 20,000 to 60,000 KiB over 1,000 streams prints as 40.0 KiB.
    std::printf("  per open stream: %.1f KiB\n",
                static_cast<double>(after - before) / static_cast<double>(streams));

    open.clear();
    SSL_CTX_free(context);
    kill(agent, SIGTERM);
    int status = 0;
    // Waits for the agent to end before main returns and the work folder's object is destroyed.
    waitpid(agent, &status, 0);
    return 0;
}
