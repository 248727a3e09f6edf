// In-process timings of the Messages requests on a large database, next to the sqlite3 tool's timings of
// the bare statements on the same file. Figures only; nothing here passes or fails.
#include "LargeDatabase.h"
#include "api/Router.h"
#include "messages/ChatDatabase.h"
#include "messages/MessagesEndpoints.h"
#include "platform/Process.h"
#include "settings/Config.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace {

using namespace quorvel;

// What the benchmarks share: one database, one router over it and the token that request() sends.
struct Setup {
    bench::LargeDatabase data;
    std::unique_ptr<Config> config;
    std::unique_ptr<ChatDatabase> db;
    std::unique_ptr<Router> router;
    std::string token;
};

// Built on the first call and never deleted, so no destructor of these objects runs at exit. Later
// calls return the same objects, which lets each benchmark call it freely.
Setup& setup() {
    static Setup* s = [] {
        auto* s = new Setup;
        s->data = bench::LargeDatabase::ensure(QUORVEL_BENCH_DATA);
        std::string support = std::string(QUORVEL_BENCH_DATA) + "/support";
        std::filesystem::create_directories(support);
        s->config = std::make_unique<Config>(support);
        s->token = s->config->settings().token;
        s->db = std::make_unique<ChatDatabase>(s->data.path, s->data.home, *s->config, support);
        s->router = std::make_unique<Router>(*s->config);
        addMessagesEndpoints(*s->router, *s->db, [] { return std::map<std::string, int64_t>{}; });
        return s;
    }();
    return *s;
}

// Times a whole GET through the router, with no socket involved. The request is built once before
// the loop, so its cost is not in the figure.
void request(benchmark::State& state, const std::string& path, std::map<std::string, std::string> query) {
    Setup& s = setup();
    HTTPRequest r;
    r.method = "GET";
    r.path = path;
    r.query = std::move(query);
    r.headers["authorization"] = "Bearer " + s.token;
    size_t bytes = 0;
    for (auto _ : state) {
        HTTPResponse response = s.router->route(r);
        // SkipWithError does not leave the loop body: the lines below still run for this pass, and
        // the loop ends after it.
        if (response.status != 200)
            state.SkipWithError(response.body.c_str());
        bytes = response.body.size();
        benchmark::DoNotOptimize(response);
    }
    // The size of the last body, shown beside the time so that a change in speed can be told from
    // a change in the amount returned.
    state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_ChatList200(benchmark::State& state) {
    request(state, "/api/v1/chats", {{"limit", "200"}});
}
// Searches of the list by name: many matches (138 groups), one match, and a smaller page of many.
void BM_ChatSearch200_Many(benchmark::State& state) {
    // The names come from build() in LargeDatabase.cpp, which names every eighth conversation.
    // "Group 1" matches 16, then 104 to 192, then 1000 to 1992: 1 + 12 + 125 = 138. A limit of 200
    // therefore returns them all.
    request(state, "/api/v1/chats", {{"limit", "200"}, {"query", "Group 1"}});
}
void BM_ChatSearch200_One(benchmark::State& state) {
    // Conversation 400 has the identifier chat100400 (100000 + 400), while its display name is
    // "Group 400". This search thus matches on the identifier, not the display name.
    request(state, "/api/v1/chats", {{"limit", "200"}, {"query", "chat100400"}});
}
void BM_ChatSearch50_Many(benchmark::State& state) {
    // The limit cuts the 138 matches to 50, so this differs from the search above in page size
    // alone.
    request(state, "/api/v1/chats", {{"limit", "50"}, {"query", "Group 1"}});
}
void BM_MessagePage50_Typical(benchmark::State& state) {
    request(state, "/api/v1/chats/" + setup().data.typicalGuid + "/messages", {{"limit", "50"}});
}
void BM_MessagePage50_Busiest(benchmark::State& state) {
    request(state, "/api/v1/chats/" + setup().data.busiestGuid + "/messages", {{"limit", "50"}});
}
void BM_MessagesAfterNewestMinus500(benchmark::State& state) {
    // With a newest id of 1000000 this asks for ids above 999500, so at most 500 messages qualify
    // however large the table is.
    request(state, "/api/v1/messages", {{"after_id", std::to_string(setup().data.newestMessageId - 500)}});
}
void BM_ReadState(benchmark::State& state) {
    request(state, "/api/v1/read-state", {});
}

// A page's cost split into the query (records) and the JSON encoding of the records.
void BM_MessagePage50_QueryOnly(benchmark::State& state) {
    // Same conversation and limit as BM_MessagePage50_Busiest, so the two figures can be compared:
    // what this one leaves out is routing and encoding.
    Setup& s = setup();
    for (auto _ : state)
        benchmark::DoNotOptimize(s.db->messages({.chatGuid = s.data.busiestGuid, .limit = 50}));
}
void BM_MessagePage50_EncodeOnly(benchmark::State& state) {
    Setup& s = setup();
    // The page is read once, outside the timed loop, so only the conversion of the records and the
    // building of the response are measured.
    auto page = *s.db->messages({.chatGuid = s.data.busiestGuid, .limit = 50});
    for (auto _ : state)
        benchmark::DoNotOptimize(HTTPResponse::json(listResponse(page)));
}
void BM_MessagePage50_RecordsToJSONOnly(benchmark::State& state) {
    Setup& s = setup();
    auto page = *s.db->messages({.chatGuid = s.data.busiestGuid, .limit = 50});
    // Stops before HTTPResponse::json. The difference from BM_MessagePage50_EncodeOnly is the cost
    // of that last step: 3 ms there and 2 ms here would leave 1 ms for it.
    for (auto _ : state)
        benchmark::DoNotOptimize(listResponse(page));
}
void BM_ChatList200_EncodeOnly(benchmark::State& state) {
    Setup& s = setup();
    // The same 200 chats as BM_ChatList200 asks for, read once before timing.
    auto chats = *s.db->chats({.limit = 200}, {});
    for (auto _ : state)
        benchmark::DoNotOptimize(HTTPResponse::json(listResponse(chats)));
}

// These lines only register the functions, before main runs. Nothing touches the database until
// main calls setup().
BENCHMARK(BM_ChatList200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatList200_EncodeOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatSearch200_Many)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatSearch200_One)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatSearch50_Many)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessagePage50_Typical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessagePage50_Busiest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessagePage50_QueryOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessagePage50_EncodeOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessagePage50_RecordsToJSONOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessagesAfterNewestMinus500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadState)->Unit(benchmark::kMillisecond);

// The statements as the sqlite3 tool runs them: the best of five runs of each.
void sqliteToolTimings() {
    Setup& s = setup();
    auto unix = [](const std::string& column) { return ChatDatabase::unixDate(column); };
    // ROW_NUMBER ranks each chat's messages newest first, with ROWID settling equal dates, and rn
    // = 1 keeps the latest. The left joins keep chats without messages or unread ones; NULLS LAST
    // puts the chats without messages at the end.
    std::string chatList =
        "SELECT c.ROWID AS chat_id, c.guid, c.chat_identifier, c.display_name, c.service_name, c.style, "
        "last.message_id, last.text, last.attributedBody, last.is_from_me, " +
        unix("last.date") +
        " AS last_date, COALESCE(unread.n, 0), COALESCE(c.is_filtered, 0), COALESCE(c.is_blackholed, 0) "
        "FROM chat c LEFT JOIN ( SELECT cmj.chat_id AS chat_id, m.ROWID AS message_id, m.text AS text, "
        "m.attributedBody AS attributedBody, m.is_from_me AS is_from_me, m.date AS date, "
        "ROW_NUMBER() OVER (PARTITION BY cmj.chat_id ORDER BY m.date DESC, m.ROWID DESC) AS rn "
        "FROM chat_message_join cmj JOIN message m ON m.ROWID = cmj.message_id ) last "
        "ON last.chat_id = c.ROWID AND last.rn = 1 "
        "LEFT JOIN ( SELECT cmj.chat_id AS chat_id, COUNT(*) AS n FROM chat_message_join cmj "
        "JOIN message m ON m.ROWID = cmj.message_id WHERE m.is_from_me = 0 AND m.is_read = 0 "
        "AND m.item_type = 0 GROUP BY cmj.chat_id ) unread ON unread.chat_id = c.ROWID "
        "ORDER BY last.date DESC NULLS LAST LIMIT 200 OFFSET 0;";
    // The joins are left joins because a message may have no handle: the generated database stores
    // handle 0 for the user's own messages, and an inner join would drop them. A message that
    // belongs to two chats gives two rows.
    std::string messageColumns =
        "SELECT m.ROWID, m.guid, m.text, m.subject, m.attributedBody, m.is_from_me, m.is_read, "
        "m.is_delivered, "
        "m.is_sent, m.item_type, m.service, m.cache_has_attachments, m.associated_message_guid, "
        "m.associated_message_type, m.thread_originator_guid, m.reply_to_guid, m.expressive_send_style_id, "
        "m.is_audio_message, m.balloon_bundle_id, m.is_spam, m.payload_data, " +
        unix("m.date") + ", " + unix("m.date_read") + ", " + unix("m.date_delivered") +
        ", h.id, c.guid, c.ROWID FROM message m LEFT JOIN handle h ON h.ROWID = m.handle_id "
        "LEFT JOIN chat_message_join cmj ON cmj.message_id = m.ROWID LEFT JOIN chat c ON c.ROWID = "
        "cmj.chat_id ";
    auto pageOf = [&](const std::string& guid) {
        return messageColumns + "WHERE c.guid = '" + guid + "' ORDER BY m.ROWID DESC LIMIT 50;";
    };
    // The form the agent runs: the page's ids come from the conversation's own index.
    auto agentPageOf = [&](const std::string& guid) {
        // The subquery picks the 50 highest message ids of the one chat, and the outer query reads
        // columns for those alone. The outer guid test is still needed: without it, a message that
        // is also in another chat would add a row for that chat.
        return messageColumns + "WHERE c.guid = '" + guid +
               "' AND m.ROWID IN (SELECT pj.message_id FROM chat_message_join pj JOIN message pm "
               "ON pm.ROWID = pj.message_id WHERE pj.chat_id = (SELECT ROWID FROM chat WHERE guid = '" +
               guid + "') ORDER BY pj.message_id DESC LIMIT 50) ORDER BY m.ROWID DESC LIMIT 50;";
    };
    std::string after = messageColumns + "WHERE m.ROWID > " + std::to_string(s.data.newestMessageId - 500) +
                        " ORDER BY m.ROWID ASC LIMIT 50;";
    // ROWID > 0 starts at the oldest message, so this reads the first 1000 in id order.
    std::string readState =
        "SELECT m.ROWID, m.is_from_me, m.is_read, m.is_delivered, " + unix("m.date_read") + ", " +
        unix("m.date_delivered") +
        ", c.guid FROM message m LEFT JOIN chat_message_join cmj ON cmj.message_id = m.ROWID "
        "LEFT JOIN chat c ON c.ROWID = cmj.chat_id WHERE m.ROWID > 0 "
        "ORDER BY m.ROWID ASC LIMIT 1000;";

    std::printf(
        "\nThe bare statements in the sqlite3 tool (best of 5; the tool reports whole milliseconds):\n");
    const std::vector<std::pair<const char*, std::string>> statements{
        {"chat list 200", chatList},
        {"page of 50, busiest", pageOf(s.data.busiestGuid)},
        {"page of 50, typical", pageOf(s.data.typicalGuid)},
        {"  as the agent runs it", agentPageOf(s.data.typicalGuid)},
        {"after newest-500", after},
        {"read-state 1000", readState},
    };
    for (const auto& [name, sql] : statements) {
        // Rows go to /dev/null, so that printing them does not flood the captured output; the
        // timer adds a line after each statement.
        std::string script = ".output /dev/null\n.timer on\n";
        // All five runs share one process, so later ones can find pages already in its cache. The
        // best of them is thus a warm figure, closer to the repeated passes of the benchmarks
        // above.
        for (int i = 0; i < 5; ++i)
            script += sql + "\n";
        platform::ProcessOptions options;
        options.standardInput = script;
        // The limit covers the five runs of one statement together, not each run.
        options.timeout = std::chrono::minutes(5);
        auto result = platform::runProcess("/usr/bin/sqlite3", {"-readonly", s.data.path}, options);
        // A start value above any real timing. If the output holds no timing line, it stays and
        // prints as 1000000000000 ms.
        double best = 1e9;
        const std::string marker = "Run Time: real ";
        // Both streams are searched, so it does not matter which one carries the timer lines. On
        // failure the error's description is searched instead.
        std::string all =
            result ? result->standardOutput + result->standardError : result.error().description();
        // strtod stops at the first character that is not part of the number: "Run Time: real
        // 0.012 user ..." gives 0.012, printed as 12 ms.
        for (size_t at = all.find(marker); at != std::string::npos; at = all.find(marker, at + 1))
            best = std::min(best, std::strtod(all.c_str() + at + marker.size(), nullptr));
        std::printf("  %-24s %8.0f ms\n", name, best * 1000);
    }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Done before any benchmark runs, so that building the database on a first run is not counted
    // in the first figure.
    setup();
    benchmark::RunSpecifiedBenchmarks();
    sqliteToolTimings();
    benchmark::Shutdown();
    return 0;
}
