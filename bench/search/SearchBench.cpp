// The message searches on the database of a million messages, by scan and through the search index side
// by side, with the time the index takes to build while queries are served, its size and the process's
// resident memory meanwhile. Figures only; nothing here passes or fails.
#include "../db/LargeDatabase.h"
#include "messages/ChatDatabase.h"
#include "search/SearchIndex.h"
#include "settings/Config.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

// Returns the number that follows `field` in /proc/self/status, in the kB that Linux reports
// there. `field` must include the colon, as strtol starts right behind it and skips just the
// padding. The result is 0 when the file cannot be opened or no line begins with `field`.
long residentKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
}

// The smallest time is kept rather than the mean, so that a run slowed by a cold cache or other
// work on the machine does not count. With no runs the result is the starting value, 1e18.
double bestOf(int runs, const std::function<void()>& work) {
    double best = 1e18;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

// The write-ahead log is counted too, because pages may still sit there before a checkpoint moves
// them into the main file. A megabyte is 1e6 bytes here, while the memory figures divide kilobytes
// by 1024.
double megabytes(const std::string& path) {
    double total = 0;
    for (const char* side : {"", "-wal"})
        if (std::filesystem::exists(path + side))
            total += static_cast<double>(std::filesystem::file_size(path + side));
    return total / 1e6;
}

} // namespace

int main() {
    auto data = bench::LargeDatabase::ensure(QUORVEL_BENCH_DATA);
    std::string support = std::string(QUORVEL_BENCH_DATA) + "/search-support";
    std::filesystem::create_directories(support);
    // An index left by an earlier run would already be filled and the build time would mean
    // nothing. Its log files go as well, as they belong to the removed database.
    for (const char* side : {"", "-wal", "-shm"})
        std::filesystem::remove(support + "/" + SearchIndex::fileName + side);
    Config config(support);
    ChatDatabase database(data.path, data.home, config, support);
    (void)database.latestMessageId();
    // Read after the first query, so that the cost of opening the database falls into the baseline
    // and not into the build.
    long before = residentKilobytes("VmRSS:");

    // Built from nothing while a client keeps asking for the conversation list and a search.
    SearchIndex index(database, config, support);
    std::atomic<bool> building{true};
    std::atomic<long> peak{0};
    std::atomic<int> served{0};
    std::thread client([&] {
        while (building) {
            (void)database.chats({.limit = 50}, {});
            (void)database.messages({.limit = 50, .search = "tonight"});
            ++served;
            // Loading and storing separately is enough, since this thread is the one writer of the
            // peak.
            peak = std::max(peak.load(), residentKilobytes("VmRSS:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    auto start = Clock::now();
    index.start();
    // Polling every 20 ms can add about that much to the measured build time.
    while (!(index.progress().state == SearchIndex::State::complete))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    double buildSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    building = false;
    client.join();
    index.stop(); // the timings below ask for the index themselves

    std::printf("\nsearch index of %d messages: built in %.1f s while serving %d request pairs\n",
                bench::LargeDatabase::messages, buildSeconds, served.load());
    std::printf("  size on disk: index %.0f MB, Messages database %.0f MB\n", megabytes(index.path()),
                megabytes(data.path));
    // The first two figures are samples, the peak taken once per round of the client; VmHWM is the
    // kernel's own maximum for the whole process, so it can be higher.
    std::printf(
        "  resident memory: %ld MB before, %ld MB at most during the build (high-water mark %ld MB)\n",
        before / 1024, peak.load() / 1024, residentKilobytes("VmHWM:") / 1024);

    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Case> cases{
        {"a word no message holds, all conversations",
         [&] { (void)database.messages({.limit = 50, .search = "zebrafish"}); }},
        {"a common word, all conversations",
         [&] { (void)database.messages({.limit = 50, .search = "tonight"}); }},
        {"a word in the busiest conversation",
         [&] { (void)database.messages({.chatGuid = data.busiestGuid, .limit = 50, .search = "snacks"}); }},
        {"a word no message holds, busiest conversation",
         [&] {
             (void)database.messages({.chatGuid = data.busiestGuid, .limit = 50, .search = "zebrafish"});
         }},
        {"conversation list search", [&] { (void)database.chats({.limit = 50, .search = "Group 1"}, {}); }},
    };
    std::printf("\n%-48s %10s %10s   (best of 5)\n", "", "scan", "index");
    for (const auto& c : cases) {
        database.setSearchNarrowing(nullptr);
        double scan = bestOf(5, c.run);
        database.setSearchNarrowing(&index);
        double indexed = bestOf(5, c.run);
        // Detached again after each case, which also leaves the database without a pointer to the
        // index, declared later and so destroyed first.
        database.setSearchNarrowing(nullptr);
        std::printf("%-48s %8.1f ms %8.1f ms\n", c.name, scan, indexed);
    }
    return 0;
}
