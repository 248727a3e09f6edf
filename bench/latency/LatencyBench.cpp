// Time from a message's commit to the arrival of its "message" frame, for a watcher with the file watch
// and one with plain polling, side by side on the same inserts. The inserts come from a separate writer
// process, one transaction each in WAL mode, as Messages writes them.
//   quorvel-bench-latency [--count N] [--min-gap-ms A] [--max-gap-ms B] [--print-all]
// --print-all also lists every latency, in insert order, on standard error.
#include "EventStreamClient.h"
#include "TempDirectory.h"
#include "api/EventBus.h"
#include "api/Router.h"
#include "http/HTTPServer.h"
#include "identity/TLSIdentity.h"
#include "messages/ChatDatabase.h"
#include "messages/DeliveredMessages.h"
#include "messages/MessageWatcher.h"
#include "sample/MessagesDatabaseWriter.h"
#include "service/EventStreamEndpoint.h"
#include "settings/Config.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Compares two agents in this process, one watching files and one only polling, on inserts made by
// a second process. main starts its own executable again with --writer; that process inserts
// messages and prints each id with its commit time through a pipe. Each agent's watcher finds the
// row and its frame travels over the bus and the TLS stream to a Listener, which notes the arrival
// by message id. In the end figures joins commits and arrivals on that id. The agents and
// listeners must be up before the writer starts, or early frames would be lost to the measurement.
extern char** environ;

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

int64_t nowNanoseconds() {
    // CLOCK_MONOTONIC on Linux: the same clock in the writer process and here.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The writer process: appends messages at random gaps and prints "id commit-time" for each.
int runWriter(const std::string& database, int count, int minGap, int maxGap) {
    sample::MessagesDatabaseWriter writer(database);
    std::mt19937 random(std::random_device{}());
    // The distribution requires minGap not to exceed maxGap. Varying gaps spread the inserts over
    // different points of the polling interval.
    std::uniform_int_distribution<int> gap(minGap, maxGap);
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gap(random)));
        // The row's date is cut to whole seconds, far too coarse for a latency, so the commit time
        // is taken from the steady clock once the insert has returned.
        int64_t id =
            writer.addMessage({.text = "latency probe " + std::to_string(i),
                               .date = sample::appleNanoseconds(std::chrono::floor<std::chrono::seconds>(
                                   std::chrono::system_clock::now())),
                               .chats = {1}});
        std::printf("%lld %lld\n", static_cast<long long>(id), static_cast<long long>(nowNanoseconds()));
        // Output to a pipe is buffered in blocks; the flush lets the parent show progress as the
        // inserts happen. The time is already in the line, so a delay in the pipe does not change
        // the results.
        std::fflush(stdout);
    }
    return 0;
}

// One agent: the database reader, its watcher, the event bus and a TLS server with the event stream.
struct Agent {
    Agent(const std::string& database, const std::string& support, TLSOptions tls, bool watchFiles)
        // Its messages carry no attachments: no stored path needs a home.
        : config(support), chatDatabase(database, support, config, support), router(config) {
        // Registered before the server starts, so the first request already finds the route.
        addEventStreamEndpoint(router, bus, config, chatDatabase, delivered, replayQueue);
        // The handler keeps this, so an Agent must stay at its address while the server runs.
        server =
            std::make_unique<HTTPServer>(134217728, [this](const HTTPRequest& r) { return router.route(r); });
        std::mutex lock;
        std::condition_variable changed;
        std::optional<HTTPServer::StateReport> state;
        server->onStateChange = [&](const HTTPServer::StateReport& s) {
            std::lock_guard guard(lock);
            state = s;
            changed.notify_all();
        };
        // Makes up to five attempts, each with a newly chosen port and a wait of up to five
        // seconds for a report. An error returned by start itself throws at once; a reported state
        // other than ready, or no report, leads to the next attempt.
        for (int attempt = 0;
             attempt < 5 && !(state && state->state == HTTPServer::StateReport::State::ready); ++attempt) {
            state.reset();
            if (auto started = server->start(test::freePort(), false, tls); !started)
                throw std::runtime_error(started.error().description());
            std::unique_lock guard(lock);
            changed.wait_for(guard, std::chrono::seconds(5), [&] { return state.has_value(); });
        }
        // The callback refers to the lock, the condition and the state on this stack frame, so it
        // has to be gone before the constructor returns.
        server->onStateChange = nullptr;
        if (!(state && state->state == HTTPServer::StateReport::State::ready))
            throw std::runtime_error("server did not start: " +
                                     (state ? state->error : std::string("no answer")));
        MessageWatcher::Options options;
        // The same object that the endpoint received above, so the watcher and the stream share
        // one record.
        options.delivered = delivered;
        options.watchFiles = watchFiles;
        watcher = MessageWatcher::create(chatDatabase, config, bus, options);
        watcher->onError = [](const std::string& text) { std::cerr << "watcher: " << text << "\n"; };
        watcher->start();
        watcher->pollNow();
    }
    ~Agent() {
        // The watcher, which feeds the bus, stops before the server that carries the streams is
        // cancelled.
        watcher->stop();
        server->cancel();
    }

    // Members are built in this order and destroyed in reverse: config comes first because the
    // database and the router take it, and the watcher and the server go before the bus, router
    // and queue they use.
    Config config;
    ChatDatabase chatDatabase;
    std::shared_ptr<DeliveredMessages> delivered = std::make_shared<DeliveredMessages>();
    SerialQueue replayQueue{"bench.replay"};
    EventBus bus;
    Router router;
    std::unique_ptr<HTTPServer> server;
    std::shared_ptr<MessageWatcher> watcher;
};

// Reads one agent's stream and notes when each message frame arrived.
struct Listener {
    explicit Listener(Agent& agent) : client(std::chrono::milliseconds(500)) {
        if (!client.open(agent.server->port(), "/api/v1/events",
                         "Authorization: Bearer " + agent.config.settings().token + "\r\n") ||
            client.head().status != 200)
            throw std::runtime_error("could not open the event stream");
        // Started in the constructor body, when all members exist and the stream has answered 200.
        // If opening throws, there is no thread to join.
        thread = std::thread([this] {
            while (!stop) {
                auto frame = client.next();
                // Taken before the JSON is parsed and the lock is awaited, so neither adds to the
                // latency.
                int64_t at = nowNanoseconds();
                if (!frame || frame->event != "message")
                    continue;
                int64_t id = Json::parse(frame->data)["id"].get<int64_t>();
                std::lock_guard guard(lock);
                // emplace keeps the first arrival if an id comes twice.
                arrivals.emplace(id, at);
            }
        });
    }
    ~Listener() {
        // The loop checks stop between calls of next, so join waits for the current call to
        // return.
        stop = true;
        thread.join();
    }
    size_t received() {
        std::lock_guard guard(lock);
        return arrivals.size();
    }

    test::EventStreamClient client;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::map<int64_t, int64_t> arrivals;
    std::thread thread;
};

struct Figures {
    double p50 = 0, p99 = 0, max = 0;
    size_t count = 0, missing = 0;
};

// Holds the listener's lock throughout, as its thread may still add arrivals. A commit without an
// arrival counts as missing and is left out of the percentiles; if nothing arrived, the times stay
// 0.
Figures figures(const std::map<int64_t, int64_t>& commits, Listener& listener, bool printAll) {
    std::vector<double> latencies;
    Figures out;
    std::lock_guard guard(listener.lock);
    for (const auto& [id, committed] : commits) {
        auto it = listener.arrivals.find(id);
        if (it == listener.arrivals.end()) {
            ++out.missing;
            continue;
        }
        // Nanoseconds to milliseconds: a difference of 3,200,000 prints as 3.2.
        latencies.push_back(static_cast<double>(it->second - committed) / 1e6);
    }
    // The map runs by ascending id, so this must come before the sort to list the values in insert
    // order.
    if (printAll) {
        for (double l : latencies)
            std::fprintf(stderr, "%.1f ", l);
        std::fprintf(stderr, "\n");
    }
    std::sort(latencies.begin(), latencies.end());
    out.count = latencies.size();
    if (latencies.empty())
        return out;
    auto rank = [&](double q) {
        // Nearest rank, turned into an index from 0. With 10 values, p50 is ceil(5.0) - 1 = 4, the
        // fifth smallest, and p99 is ceil(9.9) - 1 = 9, the largest.
        size_t index = static_cast<size_t>(std::ceil(q * static_cast<double>(latencies.size()))) - 1;
        return latencies[std::min(index, latencies.size() - 1)];
    };
    out.p50 = rank(0.50);
    out.p99 = rank(0.99);
    out.max = latencies.back();
    return out;
}

} // namespace

int main(int argc, char** argv) {
    int count = 200, minGap = 100, maxGap = 2000;
    bool printAll = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // The child process leaves here, before any folder, agent or listener is made.
        if (arg == "--writer" && i + 4 < argc)
            return runWriter(argv[i + 1], std::atoi(argv[i + 2]), std::atoi(argv[i + 3]),
                             std::atoi(argv[i + 4]));
        if (arg == "--count" && i + 1 < argc)
            count = std::atoi(argv[++i]);
        else if (arg == "--min-gap-ms" && i + 1 < argc)
            minGap = std::atoi(argv[++i]);
        else if (arg == "--max-gap-ms" && i + 1 < argc)
            maxGap = std::atoi(argv[++i]);
        else if (arg == "--print-all")
            printAll = true;
    }

    test::TempDirectory work;
    std::string messages = work.file("home/Library/Messages");
    std::filesystem::create_directories(messages);
    std::string database = messages + "/chat.db";
    {
        // The history is written and this writer closed before the agents open the database, so
        // only the probe messages are new to them.
        sample::MessagesDatabaseWriter writer(database);
        writer.addChat({.guid = "bench-chat", .chatIdentifier = "bench-chat"});
        for (int i = 0; i < 1000; ++i)
            writer.addMessage(
                {.text = "history",
                 .date = sample::appleNanoseconds(sample::Date(std::chrono::seconds(1700000000 + i))),
                 .chats = {1}});
    }

    Config identityConfig(work.file("identity"));
    TLSIdentity identity(identityConfig, work.file("identity/tls"));
    TLSOptions tls = identity.listenerOptions().value();
    // Both agents read the same database and use the same TLS identity, but each has its own
    // support folder and so its own Config; the listener takes the token from its agent's.
    Agent watched(database, work.file("support-watch"), tls, true);
    Agent polled(database, work.file("support-poll"), tls, false);
    // Declared after the agents, so the listeners are destroyed first and their threads end while
    // the servers still exist.
    Listener watchedListener(watched);
    Listener polledListener(polled);
    std::cerr << "poll interval " << watched.config.settings().pollIntervalMs << " ms; " << count
              << " inserts at gaps of " << minGap << "-" << maxGap << " ms\n";

    // The writer runs as its own process, as Messages does.
    int out[2];
    if (pipe(out) != 0)
        return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string self = std::filesystem::canonical("/proc/self/exe").string();
    std::vector<std::string> args = {
        self, "--writer", database, std::to_string(count), std::to_string(minGap), std::to_string(maxGap)};
    // Pointers into args, which must not change until the spawn is done.
    std::vector<char*> argvWriter;
    for (auto& a : args)
        argvWriter.push_back(a.data());
    argvWriter.push_back(nullptr);
    pid_t writer = 0;
    if (posix_spawn(&writer, self.c_str(), &actions, nullptr, argvWriter.data(), environ) != 0)
        return 1;
    // The parent's copy of the write end must be closed, or the loop below would never see the end
    // of the pipe after the writer exits.
    close(out[1]);
    std::map<int64_t, int64_t> commits;
    FILE* lines = fdopen(out[0], "r");
    long long id = 0, at = 0;
    while (std::fscanf(lines, "%lld %lld", &id, &at) == 2) {
        commits.emplace(id, at);
        if (commits.size() % 20 == 0)
            std::cerr << commits.size() << "/" << count << " inserted\n";
    }
    fclose(lines);
    int status = 0;
    waitpid(writer, &status, 0);

    // The last insert reaches the polling watcher within one interval.
    auto deadline = Clock::now() + std::chrono::milliseconds(watched.config.settings().pollIntervalMs + 2000);
    while (Clock::now() < deadline &&
           (watchedListener.received() < commits.size() || polledListener.received() < commits.size()))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    Figures w = figures(commits, watchedListener, printAll);
    Figures p = figures(commits, polledListener, printAll);
    std::printf("commit -> \"message\" frame over TLS, %zu inserts, poll interval %lld ms\n", commits.size(),
                static_cast<long long>(watched.config.settings().pollIntervalMs));
    std::printf("%-22s %12s %12s\n", "", "file watch", "polling");
    std::printf("%-22s %12.1f %12.1f\n", "p50 (ms)", w.p50, p.p50);
    std::printf("%-22s %12.1f %12.1f\n", "p99 (ms)", w.p99, p.p99);
    std::printf("%-22s %12.1f %12.1f\n", "max (ms)", w.max, p.max);
    std::printf("%-22s %12zu %12zu\n", "frames missing", w.missing, p.missing);
    return 0;
}
