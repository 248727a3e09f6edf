/*
 * Checks the store of how far each conversation has been read. record takes a batch of positions,
 * moves marks forward only, and returns the marks that moved; all and lookup read the current
 * state. Every store works on one JSON file in its folder, so the tests reopen that folder to
 * imitate a restart or place a file there before opening it. Times are passed in by the caller,
 * which lets the tests fix the order of marks exactly.
 */
#include "sending/ReadMarks.h"

#include "JoiningThread.h"
#include "TempDirectory.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

// A whole second, so it survives the file's time format unchanged and can be compared after
// reloading.
const Date t0 = JSONCoding::parseDate("2024-03-05T14:07:09Z").value();

ReadMarkBatch batch(std::vector<ReadMarkBatch::Item> items,
                    std::optional<std::string> client = std::nullopt) {
    return ReadMarkBatch{std::move(items), std::move(client)};
}

} // namespace

TEST(ReadMarks, MarksOnlyMoveForwardAndEqualPositionsChangeNothing) {
    TempDirectory dir;
    ReadMarks marks(dir.path());
    struct Step {
        int64_t position;
        std::optional<std::string> client;
        bool advances;
    };
    // Of the four steps the first and last move the mark: 400 is lower than 500, and a second 500
    // is equal.
    const Step steps[] = {
        {500, "pc-a", true}, {400, "pc-b", false}, {500, "pc-b", false}, {600, "pc-b", true}};
    Date now = t0;
    for (const auto& step : steps) {
        // Time moves on for refused steps too, so the mark for 600 carries t0 + 4s.
        now += 1s;
        auto changed = marks.record(batch({{"chat-1", step.position}}, step.client), now).value();
        ASSERT_EQ(changed.size(), step.advances ? 1u : 0u) << step.position;
        if (step.advances) {
            EXPECT_EQ(changed[0], (ReadMark{"chat-1", step.position, now, step.client}));
        }
    }
    // The refused 500 from pc-b did not refresh the first report's time or client.
    auto all = marks.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], (ReadMark{"chat-1", 600, t0 + 4s, "pc-b"}));
    EXPECT_EQ(marks.lookup(), (std::map<std::string, int64_t>{{"chat-1", 600}}));
}

TEST(ReadMarks, InvalidItemsAreSkippedAndLeaveTheFileUntouched) {
    TempDirectory dir;
    ReadMarks marks(dir.path());
    // An empty guid, a zero and a negative position are each skipped; the call itself still
    // succeeds, with an empty list.
    EXPECT_TRUE(marks.record(batch({{"", 5}, {"chat-1", 0}, {"chat-2", -3}}), t0).value().empty());
    struct stat st {};
    // stat fails because the file was never created.
    EXPECT_NE(stat(marks.filePath().c_str(), &st), 0) << "nothing changed, so nothing is written";

    // A conversation repeated within one batch advances in turn and is listed each time it moved.
    auto changed = marks.record(batch({{"chat-1", 10}, {"chat-1", 20}, {"chat-1", 15}}), t0).value();
    // 10 and then 20 move the mark; 15 comes last but is below 20, so two changes are listed.
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0].readToId, 10);
    EXPECT_EQ(changed[1].readToId, 20);
    EXPECT_EQ(marks.lookup().at("chat-1"), 20);
}

TEST(ReadMarks, FileIsPrivateNewestFirstAndSurvivesARestart) {
    TempDirectory dir;
    {
        ReadMarks marks(dir.path());
        marks.record(batch({{"iMessage;-;a/b", 7}}), t0).value();
        marks.record(batch({{"chat-2", 9}}, "desk"), t0 + 5s).value();
    }
    struct stat st {};
    ASSERT_EQ(stat((dir.path() + "/read-marks.json").c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner and
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The order is by time, not by name: chat-2 was recorded five seconds later and comes first.
    // Without a client the client_id field is left out, and the slash in the guid is written as it
    // is.
    EXPECT_EQ(readWholeFile(dir.path() + "/read-marks.json"),
              R"([{"chat_guid":"chat-2","read_to_id":9,"at":"2024-03-05T14:07:14Z","client_id":"desk"},)"
              R"({"chat_guid":"iMessage;-;a/b","read_to_id":7,"at":"2024-03-05T14:07:09Z"}])");

    ReadMarks reloaded(dir.path());
    auto all = reloaded.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (ReadMark{"chat-2", 9, t0 + 5s, "desk"}));
    EXPECT_EQ(all[1], (ReadMark{"iMessage;-;a/b", 7, t0, std::nullopt}));
}

TEST(ReadMarks, LoadingKeepsTheHigherOfTwoMarksForOneConversation) {
    TempDirectory dir;
    writeWholeFile(
        dir.file("read-marks.json"),
        R"([{"chat_guid":"c","read_to_id":5,"at":"2024-03-05T14:07:09Z","client_id":"first"},)"
        R"({"chat_guid":"c","read_to_id":8,"at":"2024-03-05T14:07:08Z","client_id":"higher"},)"
        R"({"chat_guid":"c","read_to_id":8,"at":"2024-03-05T14:07:07Z","client_id":"later-equal"}])");
    ReadMarks marks(dir.path());
    auto all = marks.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].readToId, 8);
    // The positions are 5, 8 and 8. The second entry replaces the first although its time is
    // earlier, and the third only equals it, so it changes nothing.
    EXPECT_EQ(all[0].clientId, "higher");
}

TEST(ReadMarks, UnusableFileIsAnEmptyStoreThatTheNextChangeReplaces) {
    // The last content is sound JSON whose position is a string; such an entry yields no mark
    // either.
    for (std::string content :
         {"not json", R"({"chat_guid":"c"})", R"([{"chat_guid":"c","read_to_id":"5"}])"}) {
        TempDirectory dir;
        writeWholeFile(dir.file("read-marks.json"), content);
        ReadMarks marks(dir.path());
        EXPECT_TRUE(marks.all().empty()) << content;
        EXPECT_EQ(readWholeFile(dir.file("read-marks.json")), content) << "reading never rewrites";
        marks.record(batch({{"c", 1}}), t0).value();
        EXPECT_EQ(readWholeFile(dir.file("read-marks.json")),
                  R"([{"chat_guid":"c","read_to_id":1,"at":"2024-03-05T14:07:09Z"}])");
    }
}

TEST(ReadMarks, TrimKeepsTheNewestTwoThousand) {
    TempDirectory dir;
    ReadMarks marks(dir.path());
    // Twenty batches of 100 fill the store exactly: second 0 brings chat-0 to chat-99, second 19
    // brings chat-1900 to chat-1999.
    for (int second = 0; second < 20; ++second) {
        std::vector<ReadMarkBatch::Item> items;
        for (int i = 0; i < 100; ++i)
            items.push_back({"chat-" + std::to_string(second * 100 + i), 1});
        marks.record(batch(items), t0 + std::chrono::seconds(second)).value();
    }
    // Advancing an old mark makes it new again.
    marks.record(batch({{"chat-0", 2}}), t0 + 30s).value();
    // This is mark number 2001, so one has to go. chat-0 now carries t0 + 30s, which leaves chat-1
    // as the oldest of those from second 0.
    marks.record(batch({{"new", 1}}), t0 + 31s).value();
    auto lookup = marks.lookup();
    EXPECT_EQ(lookup.size(), 2000u);
    EXPECT_TRUE(lookup.contains("chat-0"));
    EXPECT_FALSE(lookup.contains("chat-1")) << "the oldest mark is dropped";
    EXPECT_TRUE(lookup.contains("chat-2"));
    EXPECT_TRUE(lookup.contains("new"));
}

TEST(ReadMarks, TrimWithinOneSecondDropsTheEarliestRecorded) {
    // Marks carry whole seconds, so many share their time; the one just recorded must still survive.
    TempDirectory dir;
    ReadMarks marks(dir.path());
    std::vector<ReadMarkBatch::Item> items;
    for (int i = 0; i < 2000; ++i)
        items.push_back({"chat-" + std::to_string(i), 1});
    marks.record(batch(items), t0).value();
    auto changed = marks.record(batch({{"late", 1}}), t0).value();
    ASSERT_EQ(changed.size(), 1u);
    auto lookup = marks.lookup();
    EXPECT_EQ(lookup.size(), 2000u);
    EXPECT_TRUE(lookup.contains("late"));
    // With all times equal, the order of recording decides, and chat-0 was the first item of the
    // first batch.
    EXPECT_FALSE(lookup.contains("chat-0"));

    // And after a restart the file's order still says which came last.
    ReadMarks reloaded(dir.path());
    // The reloaded store is full again with chat-1 to chat-1999 and late. One more mark pushes out
    // chat-1, the earliest left, which works only if loading keeps the file's order among equal
    // times.
    reloaded.record(batch({{"later", 1}}), t0).value();
    lookup = reloaded.lookup();
    EXPECT_TRUE(lookup.contains("late"));
    EXPECT_TRUE(lookup.contains("later"));
    EXPECT_FALSE(lookup.contains("chat-1"));
}

TEST(ReadMarks, ConcurrentReportsAdvanceEachMarkToTheHighestPosition) {
    TempDirectory dir;
    ReadMarks marks(dir.path());
    std::atomic<int> advanced{0};
    {
        // The threads are joined when this vector goes out of scope, so all reports are done
        // before the marks are read.
        std::vector<test::JoiningThread> clients;
        for (int c = 0; c < 8; ++c)
            clients.emplace_back([&, c] {
                // The shared position i * 8 + c is different for every report: client 0 sends 8,
                // 16 and so on, client 7 sends 15, 23 and so on. No two reports tie, and the
                // highest is 50 * 8 + 7 = 407.
                for (int i = 1; i <= 50; ++i)
                    advanced += static_cast<int>(
                        marks.record(batch({{"shared", i * 8 + c}, {"own-" + std::to_string(c), i}}), t0)
                            .value()
                            .size());
            });
    }
    auto lookup = marks.lookup();
    EXPECT_EQ(lookup.at("shared"), 50 * 8 + 7);
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(lookup.at("own-" + std::to_string(c)), 50);
    // Every own mark advanced 50 times; the shared one at most once per report.
    EXPECT_GE(advanced.load(), 8 * 50 + 1);
    // There are 400 reports of two items each. The own marks always give 400 advances, and the
    // shared one adds between 1 and 400 depending on how the threads interleave, so the total lies
    // between 401 and 800.
    EXPECT_LE(advanced.load(), 8 * 50 * 2);
}
