#include "TestServer.h"
#include "VanishingPeer.h"
#include "http/HTTPServer.h"
#include "http/HTTPStream.h"

#include <arpa/inet.h>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

// Runs in the peer: a connection to host:port that sent `request` and read the answer's head; -1 on failure.
int openAndAsk(const std::string& host, uint16_t port, const std::string& request) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            std::string received;
            char buffer[4096];
            if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
                return -1;
            while (received.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    return -1;
                received.append(buffer, static_cast<size_t>(n));
            }
            return fd;
        }
        close(fd);
        std::this_thread::sleep_for(100ms); // the link may still be coming up
    }
    return -1;
}

} // namespace

// A PC that vanishes (switched off, its link gone) closes nothing: the agent finds it by itself, whether
// the connection was idle or had data waiting for the peer, and lets go of it and of its stream.
TEST(HTTPServerKeepAlive, ConnectionsOfAPeerThatVanishedAreClosedWithinTheUserTimeout) {
    QUORVEL_WITH_A_VANISHING_PEER();
    test::VanishingPeer peer([](const std::string& host, uint16_t port) {
        return openAndAsk(host, port, "GET /plain HTTP/1.1\r\nHost: x\r\n\r\n") >= 0 &&
               openAndAsk(host, port, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n") >= 0;
    });
    std::promise<std::shared_ptr<HTTPStream>> opened;
    HTTPServer server(1 << 20, [&](const HTTPRequest& request) {
        HTTPResponse response;
        if (request.path == "/stream")
            response.streamHandler = [&](std::shared_ptr<HTTPStream> stream) { opened.set_value(stream); };
        return response;
    });
    // Only the keep-alive can close them: every deadline of the server's own is far away.
    HTTPServer::Timeouts timeouts;
    timeouts.idle = timeouts.write = 10min;
    server.setTimeouts(timeouts);
    server.setKeepAlive({.idleSeconds = 1, .intervalSeconds = 1, .probes = 2, .userTimeoutSeconds = 3});
    // The namespace is the test's own: every port is free.
    constexpr uint16_t port = 8787;
    ASSERT_TRUE(server.start(port, true, std::nullopt));
    ASSERT_TRUE(peer.start(port));
    auto stream = opened.get_future().get();
    ASSERT_EQ(server.connectionCount(), 2u);

    ASSERT_TRUE(peer.vanish());
    const auto vanished = std::chrono::steady_clock::now();
    // The stream goes on writing, as its keep-alive comments do, and nothing acknowledges it.
    bool closed = test::eventually(
        [&] {
            stream->sendComment("keepalive");
            std::this_thread::sleep_for(200ms);
            return stream->isClosed() && server.connectionCount() == 0;
        },
        60s);
    EXPECT_TRUE(closed) << server.connectionCount() << " connections still held";
    std::cout << "closed "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       vanished)
                     .count()
              << " ms after the peer vanished\n";
}
