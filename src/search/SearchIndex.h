#pragma once

#include "base/JSONCoding.h"
#include "base/SerialQueue.h"
#include "messages/ChatDatabase.h"
#include "messages/SearchNarrowing.h"
#include "platform/Files.h"
#include "sqlite/WritableSQLiteDatabase.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace quorvel {

class Config;

// A full-text index of every message (SQLite FTS5, trigram tokens) in the agent's support directory, built
// in the background from the Messages database and kept following it: new messages are added as they
// appear, edits and deletions are reconciled periodically, and a replaced database is indexed anew. Until
// it is complete, or whenever it fails, searches scan; nothing it does changes an answer, only its speed.
class SearchIndex : public SearchNarrowing {
public:
    static constexpr const char* fileName = "search-index.db";
    // Searches shorter than this (in characters, per literal run between wildcards) scan.
    static constexpr size_t shortestSearch = 3;

    struct Options {
        std::chrono::milliseconds tick{1500};
        // A full pass over the index comparing it with the database, spread over the ticks.
        std::chrono::milliseconds reconcileEvery{std::chrono::minutes(5)};
        // Messages dated this recently are compared with the database at every tick: a sender edits a
        // message soon after sending it, and an edit should not wait for the full pass.
        std::chrono::seconds recentWindow{std::chrono::hours(1)};
        int64_t batchSize = 5000;
        // After a failure that needs the file rebuilt or waits for the disk.
        std::chrono::milliseconds retryAfter{std::chrono::seconds(30)};
    };

    enum class State { off, building, complete, unavailable };
    struct Progress {
        State state = State::building;
        int64_t indexed = 0;
        int64_t total = 0;
        std::optional<std::string> problem;
    };

    SearchIndex(ChatDatabase& database, Config& config, std::string supportDirectory);
    SearchIndex(ChatDatabase& database, Config& config, std::string supportDirectory, Options options);
    // Stops first.
    ~SearchIndex() override;
    SearchIndex(const SearchIndex&) = delete;
    SearchIndex& operator=(const SearchIndex&) = delete;

    std::string path() const { return m_supportDirectory + "/" + fileName; }

    // Offers itself to the database's searches and works on its own queue from here on.
    void start();
    // No work starts afterwards; the database searches by scan again.
    void stop();
    // One step of the work (open, follow, build a slice, reconcile a slice), on the caller's thread.
    void step();
    // Steps until the index serves, is off, or waits before trying again, on the caller's thread.
    void runUntilSettled();
    // The next step reconciles the whole index with the database.
    void reconcileNow();

    Progress progress() const;
    static const char* text(State state);
    // {"state", "indexed", "total", "problem"}.
    Json toJSON() const;

    std::optional<Candidates> candidates(const std::string& search, const Range& range) override;
    // The FTS5 query that finds a superset of the messages the search matches with LIKE, or absent when no
    // literal run between wildcards is long enough (or the text is not usable at all).
    static std::optional<std::string> matchExpression(const std::string& search);

private:
    // On the queue (or the caller of step()), under m_lock where m_db is touched.
    void stepOnQueue();
    void scheduleOnQueue(std::chrono::milliseconds delay);
    bool openUnderLock();
    // After a full disk: whether space was freed since, so that the wait can end early.
    bool spaceReturnedUnderLock() const;
    void closeUnderLock();
    void deleteFilesUnderLock();
    void resetUnderLock(const platform::FileIdentity& source, int64_t total);
    void buildSlice();
    void reconcileSlice();
    void reconcileRecent();
    // Brings what the index holds for `messages`, read from the database, in line with them. With a
    // range (after, through], they are all the database has there, and the others the index holds there
    // go. Under m_lock.
    void reconcileUnderLock(std::vector<ChatDatabase::IndexableMessage>& messages,
                            std::optional<std::pair<int64_t, int64_t>> wholeRange);
    void writeBatch(const std::vector<int64_t>& removed, const std::vector<int64_t>& rewritten,
                    const void* messages);
    void failed(const std::string& cause, bool rebuild, bool waitForDisk);
    void logProgressUnderLock(bool force);

    ChatDatabase& m_database;
    Config& m_config;
    std::string m_supportDirectory;
    Options m_options;
    SerialQueue m_queue{"relay.searchindex"};

    mutable std::mutex m_lock;
    std::unique_ptr<WritableSQLiteDatabase> m_db;
    std::optional<platform::FileIdentity> m_fileIdentity;
    // What the index was built from, as stored in it.
    std::optional<platform::FileIdentity> m_sourceIdentity;
    int64_t m_highestId = 0;
    bool m_complete = false;
    // Compared with the database since it was opened (or built here): only then does it serve.
    bool m_verified = false;
    int64_t m_indexed = 0;
    int64_t m_total = 0;
    int64_t m_loggedAt = -1;
    State m_state = State::building;
    std::optional<std::string> m_problem;
    std::set<std::string> m_loggedCauses;
    std::chrono::steady_clock::time_point m_notBefore{};
    // The space left when a write found the disk full: more than this, and the wait is over.
    std::optional<unsigned long long> m_spaceWhenFull;
    // The reconcile pass: the id it has reached, and when the next pass begins.
    std::optional<int64_t> m_reconcileCursor;
    std::chrono::steady_clock::time_point m_nextReconcile{};

    std::mutex m_scheduleLock;
    bool m_running = false;
    std::shared_ptr<ScheduledWork> m_scheduled;
    // Shared with the work on the queue, which may run after this is destroyed.
    std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
};

} // namespace quorvel
