// The contact list, the handles' names and the picture index over an address book of 5,000 contacts (2,000
// with photos), a shared-name cache of 300 cards and a Messages database of 3,000 handles, all built in a
// fresh folder. Numbers are read in the United States, as a Mac there reads them.
#include "messages/ChatDatabase.h"
#include "people/Avatars.h"
#include "people/HandleKey.h"
#include "people/MacContacts.h"
#include "people/PeopleEndpoints.h"
#include "sample/MessagesDatabaseWriter.h"
#include "sample/PeopleFiles.h"
#include "sample/SampleFiles.h"
#include "settings/Config.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <random>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Times contact listing, picture indexing and three HTTP routes against one generated home folder.
// The first benchmark to ask for the fixture builds it, outside the timed loop, and the later ones
// share it. Two benchmarks call the people code directly; the others hand a request straight to a
// router, so no connection is part of their time. The index benchmarks drive a clock of their own
// to age the index between passes. main deletes the fixture once the run is over.
constexpr int contacts = 5000;
// Pictures go to the contacts with an index below this, so a value above contacts would add none.
constexpr int photos = 2000;
constexpr int handles = 3000;
constexpr int cards = 300;

const HandleKey& keys() {
    static const HandleKey us("US");
    return us;
}

// Adding 10000 and dropping the first digit keeps the leading zeros: 7 becomes 10007, then "0007",
// giving "+1 (555) 100-0007". From i = 10000 the middle group moves on to 101.
std::string phone(int i) {
    return "+1 (555) " + std::to_string(100 + i / 10000) + "-" + std::to_string(10000 + i % 10000).substr(1);
}

// The decoder the build made makes the pictures, as the agent's does.
ImageTranscoder& transcoder() {
    // One transcoder serves all the benchmarks that need pictures; the lambda is there only to
    // fill in the options within the initialiser.
    static ImageTranscoder shared(
        [] {
            DecoderPool::Options options;
            options.executable = QUORVEL_DECODER_PATH;
            return options;
        }(),
        ImageTranscoder::Limits{});
    return shared;
}

// The constructor writes the files first and opens Config and ChatDatabase last, over a finished
// home. The database is built from *config, so config is declared before it and destroyed after
// it.
struct People {
    std::string folder;
    std::string home;
    std::unique_ptr<Config> config;
    std::unique_ptr<ChatDatabase> database;
    // The same addresses as the rows in chat.db, kept so that IndexRebuild can pass them without a
    // query.
    std::vector<std::string> handleList;

    People() {
        // The process id in the name keeps two runs at the same time out of each other's folder.
        folder = (fs::temp_directory_path() / ("quorvel-bench-people-" + std::to_string(getpid()))).string();
        home = folder + "/home";
        fs::create_directories(home + "/Library/Messages");
        // libvips has to be initialised before the sample picture below is made.
        if (VIPS_INIT("quorvel-bench") != 0)
            throw std::runtime_error("the image library could not start");
        void* buffer = nullptr;
        size_t length = 0;
        sample::SampleFiles::picture(96, 96, 3).write_to_buffer(".jpg", &buffer, &length);
        std::string jpeg(static_cast<const char*>(buffer), length);
        // libvips allocates the encoded buffer and leaves it to the caller; the string above holds
        // its own copy, so it can go now.
        g_free(buffer);

        sample::AddressBookWriter book(sample::AddressBookWriter::sourcePath(home, "A1B2C3D4-BENCH"));
        book.batch([&] {
            for (int i = 0; i < contacts; ++i) {
                // Family names repeat every 700 contacts, so each is shared by seven or eight
                // people, while given names, numbers and mail addresses stay unique.
                sample::AddressBookWriter::Record record{
                    .first = "Given" + std::to_string(i),
                    .last = "Family" + std::to_string(i % 700),
                    .phones = {phone(i)},
                    .emails = {"person" + std::to_string(i) + "@example.com"}};
                if (i % 3 == 0)
                    record.phones.push_back("+44 20 " + std::to_string(7000000 + i));
                // Every fifth contact has a company, 1,000 in all, but i % 40 takes only the
                // values 0, 5 and so on up to 35 here, which makes eight different names.
                if (i % 5 == 0)
                    record.organization = "Company " + std::to_string(i % 40);
                if (i < photos) {
                    record.image = sample::AddressBookWriter::inlineImage(jpeg);
                    record.thumbnail =
                        sample::AddressBookWriter::inlineImage(jpeg.substr(0, jpeg.size() / 2));
                }
                book.add(record);
            }
        });
        sample::NickNameCacheWriter cache(sample::NickNameCacheWriter::directoryOf(home));
        // These example.org addresses match none of the contacts, which use example.com, and none
        // of the handles.
        for (int i = 0; i < cards; ++i)
            cache.put(
                "shared" + std::to_string(i) + "@example.org",
                sample::NickNameCacheWriter::card("Shared " + std::to_string(i), std::nullopt, std::nullopt));

        sample::MessagesDatabaseWriter writer(home + "/Library/Messages/chat.db");
        writer.batch([&] {
            // An even i stands for contact i * 3: i = 2 gives "+15551000006", the digits of
            // phone(6) without the punctuation. The number belongs to a contact while i * 3 is
            // below contacts, that is up to i = 1666.
            for (int i = 0; i < handles; ++i) {
                // Every other handle is a contact's number as Messages writes it, the rest strangers.
                std::string address = i % 2 == 0 ? "+1555" + std::to_string(100 + (i * 3) / 10000) +
                                                       std::to_string(10000 + (i * 3) % 10000).substr(1)
                                                 : "stranger" + std::to_string(i) + "@example.net";
                handleList.push_back(address);
                writer.addHandle({.address = address});
            }
        });
        config = std::make_unique<Config>(folder + "/support");
        database = std::make_unique<ChatDatabase>(home + "/Library/Messages/chat.db", home, *config,
                                                  folder + "/support");
    }
    ~People() { fs::remove_all(folder); }
};

// Made on first use and removed before main returns, while the work pool and the image library still run.
std::unique_ptr<People>& instance() {
    static std::unique_ptr<People> made;
    return made;
}

// Building on demand means a filter that selects no benchmark creates no files. There is no lock,
// as the benchmarks here are registered for a single thread.
People& people() {
    if (!instance())
        instance() = std::make_unique<People>();
    return *instance();
}

void ContactList(benchmark::State& state) {
    auto& p = people();
    size_t count = 0;
    for (auto _ : state) {
        // Finding the address book sources is inside the loop, so it is timed together with
        // reading them.
        auto list = MacContacts::all(MacContacts::addressBookSources(p.home),
                                     MacContacts::defaultNickNameDirectory(p.home), keys());
        count = list.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["contacts"] = static_cast<double>(count);
}
BENCHMARK(ContactList)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A rebuild on every call: the clock moves five minutes between them.
void IndexRebuild(benchmark::State& state) {
    auto& p = people();
    auto now = std::chrono::system_clock::now();
    // The clock captures now by reference, so advancing the variable in the loop moves the time
    // this object sees. now must therefore outlive it.
    Avatars avatars(
        p.home, transcoder(), [&now] { return now; }, keys());
    size_t count = 0;
    for (auto _ : state) {
        now += Avatars::maximumAge;
        auto index = avatars.index(p.handleList, {});
        count = index.handles.size();
        benchmark::DoNotOptimize(index);
    }
    state.counters["pictures"] = static_cast<double>(count);
}
BENCHMARK(IndexRebuild)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// GET /api/v1/avatars with a rebuild: the handle query, the group photos, the build and the JSON.
void IndexEndpoint(benchmark::State& state) {
    auto& p = people();
    auto now = std::chrono::system_clock::now();
    Avatars avatars(
        p.home, transcoder(), [&now] { return now; }, keys());
    Router router(*p.config);
    addPeopleEndpoints(router, *p.database, avatars, p.home, keys());
    HTTPRequest request;
    request.method = "GET";
    request.path = "/api/v1/avatars";
    // The token comes from the same Config the router was given, so the two agree.
    request.headers["authorization"] = "Bearer " + p.config->settings().token;
    size_t bytes = 0;
    for (auto _ : state) {
        // Advanced before the request, so that the first pass is treated like the later ones.
        now += Avatars::maximumAge;
        auto response = router.route(request);
        bytes = response.body.size();
        benchmark::DoNotOptimize(response);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(IndexEndpoint)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// GET /api/v1/contacts as a client sees it.
void ContactsEndpoint(benchmark::State& state) {
    auto& p = people();
    // No clock is passed here and nothing ages between passes, unlike in the index benchmarks.
    Avatars avatars(p.home, transcoder());
    Router router(*p.config);
    addPeopleEndpoints(router, *p.database, avatars, p.home, keys());
    HTTPRequest request;
    request.method = "GET";
    request.path = "/api/v1/contacts";
    request.headers["authorization"] = "Bearer " + p.config->settings().token;
    for (auto _ : state)
        benchmark::DoNotOptimize(router.route(request));
}
BENCHMARK(ContactsEndpoint)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// GET /api/v1/handle-names: the contact list, the handles and their match.
void HandleNamesEndpoint(benchmark::State& state) {
    auto& p = people();
    Avatars avatars(p.home, transcoder());
    // Router and Avatars are made once, before the loop, so their setup is not timed and anything
    // they keep carries over from pass to pass.
    Router router(*p.config);
    addPeopleEndpoints(router, *p.database, avatars, p.home, keys());
    HTTPRequest request;
    request.method = "GET";
    request.path = "/api/v1/handle-names";
    request.headers["authorization"] = "Bearer " + p.config->settings().token;
    for (auto _ : state)
        benchmark::DoNotOptimize(router.route(request));
}
BENCHMARK(HandleNamesEndpoint)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
} // namespace quorvel

int main(int argc, char** argv) {
    // Initialize removes the flags it knows from argv, so what remains is unrecognised and ends
    // the run before any fixture is built.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Destroying the fixture deletes its folder; if no benchmark asked for one, the pointer is
    // empty and this does nothing.
    quorvel::instance().reset(); // in the unnamed namespace of this file
    return 0;
}
