/*
 * Generates a large Messages database for the benchmarks and picks the conversations they read.
 * ensure() builds the file only when it is absent: build() writes handles, then conversations,
 * then messages in batches, each step using the ids returned by the one before. The finished file
 * is moved into place by a rename. ensure() then queries the database itself for the busiest and
 * the median conversation and the newest message id, so a reused file gives the same answers as a
 * fresh one.
 */
#include "LargeDatabase.h"

#include "sample/Checked.h"
#include "sample/MessagesDatabaseWriter.h"
#include "sqlite/SQLiteDatabase.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

namespace quorvel::bench {

namespace {

namespace fs = std::filesystem;
using Writer = sample::MessagesDatabaseWriter;

const char* const phrases[] = {
    "Are we still on for tonight?",
    "Running ten minutes late, sorry!",
    "Did you see the game?",
    "Can you send me the address?",
    "Sounds good to me",
    "I'll bring snacks",
    "What time works for you?",
    "Let me check and get back to you",
    "Thanks so much!",
    "Who's driving?",
    "Pick up milk on the way home?",
    "Meeting moved to 3pm",
    "Good luck today!",
    "Dinner at ours on Friday?",
    "Call me when you're free",
    "On my way",
    "Haha that's great",
    "Can't wait to see you all this weekend, it has been far too long",
};

void build(const std::string& path) {
    // The fixed seed repeats the same sequence of draws on each build. Each draw depends on those
    // before it, so adding, removing or reordering a random() call changes all the data after it.
    std::mt19937_64 random(1000000);
    Writer writer(path);
    std::vector<int64_t> handles;
    writer.batch([&] {
        for (int i = 0; i < 6000; ++i)
            handles.push_back(
                writer.addHandle({.address = i % 3 ? "+1555" + std::to_string(1000000 + i)
                                                   : "person" + std::to_string(i) + "@example.com"}));
    });

    // Keeps the members beside the row id, so that an incoming message gets a sender who belongs
    // to the conversation.
    struct Conversation {
        int64_t id;
        std::vector<int64_t> members;
    };
    std::vector<Conversation> conversations;
    writer.batch([&] {
        for (int i = 0; i < LargeDatabase::conversations; ++i) {
            // One conversation in four is a group, and only every second group gets a display name
            // below: 4 is an unnamed group, 8 is "Group 8".
            bool group = i % 4 == 0;
            std::vector<int64_t> members;
            // Groups have 3 to 8 members, as random() % 6 is 0 to 5.
            size_t count = group ? 3 + random() % 6 : 1;
            // The stride of 977 spreads members over the 6000 handles without repeating one inside
            // a group: conversation 4 with three members takes handles 4, 981 and 1958. The modulo
            // wraps larger indexes round.
            for (size_t k = 0; k < count; ++k)
                members.push_back(handles[(i + k * 977) % handles.size()]);
            std::string identifier =
                group ? "chat" + std::to_string(100000 + i) : "+1555" + std::to_string(1000000 + i);
            // Example guids: "iMessage;+;chat100004" for a group and "iMessage;-;+15551000001" for
            // a single contact.
            int64_t id = writer.addChat(
                {.guid = std::string("iMessage;") + (group ? "+;" : "-;") + identifier,
                 .chatIdentifier = identifier,
                 .displayName = group && i % 8 == 0 ? std::optional<std::string>("Group " + std::to_string(i))
                                                    : std::nullopt,
                 .style = group ? Writer::groupStyle : Writer::oneToOneStyle,
                 .handles = members});
            conversations.push_back({id, members});
        }
    });

    // Conversation sizes follow a long tail: a few very busy conversations, many quiet ones.
    std::vector<double> weights;
    // Conversation 0 weighs 1/20 and conversation 1980 weighs 1/2000, a hundredth of that. Adding
    // 20 keeps the first few from taking nearly everything. The distribution scales the weights
    // itself, so they need not add up to 1.
    for (int i = 0; i < LargeDatabase::conversations; ++i)
        weights.push_back(1.0 / (i + 20));
    std::discrete_distribution<int> pick(weights.begin(), weights.end());

    const int64_t end = 1735689600; // 2025-01-01
    // Ten years of 365 days. The three leap days in between are not counted, so the first message
    // falls on 2015-01-04.
    const int64_t span = 10LL * 365 * 24 * 3600;
    const int batchSize = 20000;
    for (int start = 0; start < LargeDatabase::messages; start += batchSize) {
        writer.batch([&] {
            // The second test ends the last batch early when the total is not a multiple of
            // batchSize.
            for (int i = start; i < start + batchSize && i < LargeDatabase::messages; ++i) {
                const Conversation& c = conversations[pick(random)];
                // Dates rise evenly with i, so message ids and dates run in the same order. The
                // product is computed in 64 bits, as span is an int64_t; an int would overflow.
                int64_t when = end - span + span * i / LargeDatabase::messages;
                bool fromMe = random() % 2 == 0;
                std::string text = phrases[random() % std::size(phrases)];
                // An outgoing message has handle 0, which means no sender. About one incoming
                // message in 50 stays unread, which gives the unread counts something to find.
                Writer::Message m{.handleId = fromMe ? 0 : c.members[random() % c.members.size()],
                                  .isFromMe = fromMe,
                                  .isRead = fromMe || random() % 50 != 0,
                                  .isDelivered = true,
                                  .isSent = fromMe,
                                  .date = sample::appleNanoseconds(sample::Date(std::chrono::seconds(when))),
                                  .chats = {c.id}};
                // Newer systems keep the text in the attributed body as well, and often only there.
                int where = static_cast<int>(random() % 10);
                // Of ten messages, about three have only attributed text, four have both forms and
                // three have only plain text, so readers of this database must handle each case.
                if (where < 3) {
                    m.attributedText = text;
                } else if (where < 7) {
                    m.text = text;
                    m.attributedText = text;
                } else {
                    m.text = text;
                }
                // About one message in 40 refers to another by a newly made guid, not that of a
                // message written here. Its type is 2000 to 2005.
                if (random() % 40 == 0) {
                    m.associatedMessageGuid = "p:0/" + Writer::makeGuid();
                    m.associatedMessageType = 2000 + static_cast<int64_t>(random() % 6);
                }
                int64_t id = writer.addMessage(m);
                // About one message in 50 gets an attachment row. Only the row is written; no file
                // is created for it.
                if (random() % 50 == 0)
                    writer.addAttachment(id, {.filename = "~/Library/Messages/Attachments/x/IMG_" +
                                                          std::to_string(i) + ".heic",
                                              .transferName = "IMG_" + std::to_string(i) + ".heic",
                                              .mimeType = "image/heic",
                                              .uti = "public.heic",
                                              .totalBytes = 1500000});
            }
        });
        std::fprintf(stderr, "\r[bench] %d messages written",
                     std::min(start + batchSize, LargeDatabase::messages));
    }
    std::fprintf(stderr, "\n");
    // Gathers the statistics that SQLite's planner uses to choose indexes. It runs last because
    // they describe the rows present at that moment.
    writer.execute("ANALYZE;");
}

} // namespace

LargeDatabase LargeDatabase::ensure(const std::string& folder) {
    LargeDatabase out;
    out.home = folder + "/home";
    out.path = out.home + "/Library/Messages/chat.db";
    // The file's presence is the only test. After a change to build(), an existing database has to
    // be deleted for the change to show.
    if (!fs::exists(out.path)) {
        // Built under another name, so that an interrupted run never leaves a half-filled file at
        // out.path, which the next run would accept as complete.
        std::string partial = folder + "/partial.db";
        fs::create_directories(fs::path(out.path).parent_path());
        fs::remove(partial);
        // The side files go too: SQLite could otherwise take an old write-ahead log for part of
        // the new database.
        fs::remove(partial + "-wal");
        fs::remove(partial + "-shm");
        std::fprintf(stderr, "[bench] building %s (once)\n", out.path.c_str());
        build(partial);
        // build() has returned, so its writer is destroyed before the file changes its name.
        fs::rename(partial, out.path);
    }
    auto db = sample::checked(SQLiteDatabase::open(out.path));
    // The inner join leaves out conversations without messages, and the order is by falling count.
    // The first row is therefore the busiest and the middle one the median: with 2000 rows, index
    // 1000.
    auto sizes = sample::checked(db->query<std::pair<std::string, int64_t>>(
        "SELECT c.guid AS guid, COUNT(*) AS n FROM chat c JOIN chat_message_join j ON j.chat_id = c.ROWID "
        "GROUP BY c.ROWID ORDER BY n DESC;",
        {}, [](const SQLiteDatabase::Row& row) {
            return std::make_pair(*row.string("guid"), *row.integer("n"));
        }));
    out.busiestGuid = sizes.front().first;
    out.typicalGuid = sizes[sizes.size() / 2].first;
    out.newestMessageId =
        sample::checked(db->query<int64_t>("SELECT MAX(ROWID) AS id FROM message;", {},
                                           [](const SQLiteDatabase::Row& row) { return row.integer("id"); }))
            .front();
    std::fprintf(stderr, "[bench] busiest %s (%lld messages), typical %s (%lld messages)\n",
                 out.busiestGuid.c_str(), static_cast<long long>(sizes.front().second),
                 out.typicalGuid.c_str(), static_cast<long long>(sizes[sizes.size() / 2].second));
    return out;
}

} // namespace quorvel::bench
