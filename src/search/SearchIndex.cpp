/*
 * Keeps a full-text index of the messages in a SQLite file of its own and narrows searches to
 * candidate ids. A step opens the file, starts anew if the source database was replaced, adds
 * messages in ascending id order and then compares stored rows with the source. Searches are
 * answered once the index is complete and verified; until then they get no result and scan. m_lock
 * guards the connection and the index state that steps and searches share, m_scheduleLock only the
 * scheduling. A failure in a step closes the file, and some kinds also delete it so that a later
 * step rebuilds it.
 */
#include "search/SearchIndex.h"

#include "base/Log.h"
#include "base/Text.h"
#include "base/UTF8.h"
#include "messages/ChatDatabase.h"
#include "platform/Files.h"
#include "settings/Config.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <stdexcept>

namespace quorvel {

namespace {

// Raise this whenever the tables or the way their values are written change: a file with another
// version loses its tables on opening and is indexed anew.
constexpr int schemaVersion = 2;
// Bounds on the match expression: each run is cut to 64 characters and at most three runs are
// joined. Leaving text out can only widen the set of candidates, not lose a match.
constexpr size_t longestRun = 64;
constexpr size_t runsUsed = 3;
constexpr int64_t progressEvery = 100000;

using Indexable = ChatDatabase::IndexableMessage;

// A conversation as one trigram of private-use characters (none of them folds), so that the index finds a
// conversation's matches by itself instead of walking every match of all conversations. Ids beyond three
// digits of this base are not written; their searches check the conversation per candidate.
constexpr uint32_t chatDigitBase = 6400; // U+E000 to U+F8FF
// 6400 cubed, which is 262,144,000,000; the largest id with a token is one less.
constexpr int64_t chatTokenLimit = int64_t(chatDigitBase) * chatDigitBase * chatDigitBase;

// Writes the id as three digits in base 6400, highest first, each as one character from U+E000 up.
// The id 6401 has the digits 0, 1, 1 and becomes U+E000 U+E001 U+E001. The width is fixed, leading
// zeros included, because a trigram index can only find a token of exactly three characters as one
// entry.
std::optional<std::string> chatToken(int64_t chatId) {
    if (chatId < 0 || chatId >= chatTokenLimit)
        return std::nullopt;
    std::string out;
    int64_t rest = chatId;
    for (int64_t scale = int64_t(chatDigitBase) * chatDigitBase; scale > 0; scale /= chatDigitBase) {
        uint32_t point = 0xE000 + static_cast<uint32_t>(rest / scale);
        rest %= scale;
        // Every point from U+E000 to U+F8FF takes three bytes in UTF-8, so no other length is
        // handled: U+E001 becomes EE 80 81.
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
    return out;
}

// Separated by spaces: a trigram across two tokens holds a space and is never a token itself.
std::optional<std::string> chatTokens(const std::vector<int64_t>& chatIds) {
    std::string out;
    for (int64_t id : chatIds)
        if (auto token = chatToken(id)) {
            if (!out.empty())
                out += ' ';
            out += *token;
        }
    // With no id that has a token the column stays null; the message_chat table still holds the
    // conversations.
    if (out.empty())
        return std::nullopt;
    return out;
}

} // namespace

namespace {

using Cause = WritableSQLiteDatabase::Cause;

// How a failure of the index file unwinds to the step or the search that reports it: the index's work is
// many small writes, each of which can fail. Nothing thrown here leaves the index.
class IndexFailure : public std::runtime_error {
public:
    // The base class is built first, so the description is read before the error is moved into the
    // member.
    explicit IndexFailure(Error error) : std::runtime_error(error.description()), m_error(std::move(error)) {}
    Cause cause() const { return WritableSQLiteDatabase::causeOf(m_error); }

private:
    Error m_error;
};

// The value, or the failure thrown as an IndexFailure.
template <class T> T must(Result<T> result) {
    if (!result)
        throw IndexFailure(result.error());
    return std::move(result).value();
}

// Chosen over the template for Result<void>, which has no value to hand back.
void must(Result<void> result) {
    if (!result)
        throw IndexFailure(result.error());
}

// A file whose rows disagree with its own constraints is as unusable as a corrupt one.
bool needsNewFile(const IndexFailure& failure) {
    return failure.cause() == Cause::unusableFile || failure.cause() == Cause::diskFull ||
           failure.cause() == Cause::constraint;
}

void setMeta(WritableSQLiteDatabase& db, const char* key, const std::string& value) {
    must(must(db.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2);"))
             .bind(1, std::optional<std::string>(key))
             .bind(2, std::optional<std::string>(value))
             .run());
}

// What the index file says of itself. Absent values are those of an empty index.
struct StoredState {
    std::optional<int> version;
    // Present only if both the device and the inode are stored. Without it a step takes the source
    // as unknown and resets the index.
    std::optional<platform::FileIdentity> source;
    int64_t highestId = 0;
    bool complete = false;
    int64_t total = 0;
};

// An absent value counts as 0.
std::optional<uint64_t> parseCount(const std::optional<std::string>& text) {
    return text ? Text::parseUInt64(*text) : std::optional<uint64_t>(0);
}

// Absent when the meta table, or any value in it, cannot be read as the index writes it: the file is then
// indexed anew rather than trusted.
std::optional<StoredState> readStoredState(WritableSQLiteDatabase& db) {
    std::map<std::string, std::string, std::less<>> values;
    auto rows = db.prepare("SELECT key, value FROM meta;");
    if (!rows)
        return std::nullopt;
    for (;;) {
        auto row = rows->step();
        if (!row)
            return std::nullopt;
        if (!*row)
            break;
        if (auto key = rows->text(0))
            values[*key] = rows->text(1).value_or("");
    }
    auto value = [&](const char* key) -> std::optional<std::string> {
        auto it = values.find(key);
        return it == values.end() ? std::nullopt : std::optional(it->second);
    };
    // The version is written in the same transaction as the rest of a reset, so a file without one
    // has not been through a reset and reads as empty, whatever else it holds.
    auto version = value("version");
    if (!version)
        return StoredState{};
    auto parsedVersion = parseCount(version);
    auto device = parseCount(value("source_device")), inode = parseCount(value("source_inode"));
    auto highest = parseCount(value("highest_id")), total = parseCount(value("total"));
    auto complete = value("complete").value_or("0");
    constexpr auto largest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // The bounds keep the casts below in range: the version must fit an int, and the highest id
    // and the total are kept signed.
    if (!parsedVersion || *parsedVersion > 1000 || !device || !inode || !highest || *highest > largest ||
        !total || *total > largest || (complete != "0" && complete != "1"))
        return std::nullopt;
    StoredState state;
    state.version = static_cast<int>(*parsedVersion);
    // Presence is tested separately because parseCount turns an absent value into 0, which would
    // pass for a real device or inode.
    if (value("source_device") && value("source_inode"))
        state.source = platform::FileIdentity{*device, *inode};
    state.highestId = static_cast<int64_t>(*highest);
    state.complete = complete == "1";
    state.total = static_cast<int64_t>(*total);
    return state;
}

// Up to `count` UTF-8 characters of `run`.
std::string leadingCharacters(std::string_view run, size_t count) {
    size_t at = 0;
    for (size_t n = 0; n < count && at < run.size(); ++n) {
        ++at;
        // Continuation bytes belong to the character before them, so the cut never falls inside
        // one: two characters of "aéb" are three bytes.
        while (at < run.size() && (static_cast<unsigned char>(run[at]) & 0xC0) == 0x80)
            ++at;
    }
    return std::string(run.substr(0, at));
}

// Counts the bytes that begin a character, so "né" is three bytes but two characters. The run must
// be valid UTF-8 for this to hold.
size_t characterCount(std::string_view run) {
    return static_cast<size_t>(std::count_if(
        run.begin(), run.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

} // namespace

SearchIndex::SearchIndex(ChatDatabase& database, Config& config, std::string supportDirectory)
    : SearchIndex(database, config, std::move(supportDirectory), Options{}) {}

SearchIndex::SearchIndex(ChatDatabase& database, Config& config, std::string supportDirectory,
                         Options options)
    : m_database(database), m_config(config), m_supportDirectory(std::move(supportDirectory)),
      m_options(options) {}

SearchIndex::~SearchIndex() {
    // Work already handed to the queue may still be waiting for it; it finds this gone once the stop below
    // has waited for the queue.
    *m_alive = false;
    stop();
    std::lock_guard guard(m_lock);
    closeUnderLock();
}

// Searches may call candidates() from here on. It gives no result until a step has opened the file
// and found it complete and verified, so registering before the first step costs nothing but a
// scan.
void SearchIndex::start() {
    m_database.setSearchNarrowing(this);
    std::lock_guard guard(m_scheduleLock);
    m_running = true;
    m_queue.async([this, alive = m_alive] {
        if (*alive)
            stepOnQueue();
    });
}

// Clears m_running first, so that a step already under way cannot schedule another one after the
// cancel.
void SearchIndex::stop() {
    {
        std::lock_guard guard(m_scheduleLock);
        m_running = false;
        if (m_scheduled)
            m_scheduled->cancel();
        m_scheduled.reset();
    }
    m_database.setSearchNarrowing(nullptr);
    // The empty task waits for a running step to end. On the queue itself the wait is left out, as
    // it would wait for its own caller and never return.
    if (!m_queue.isCurrent())
        m_queue.sync([] {});
}

void SearchIndex::scheduleOnQueue(std::chrono::milliseconds delay) {
    std::lock_guard guard(m_scheduleLock);
    if (!m_running)
        return;
    m_scheduled = m_queue.after(delay, [this, alive = m_alive] {
        if (*alive)
            stepOnQueue();
    });
}

// Takes the two locks one after the other and never nested. m_running is looked at here and again
// in scheduleOnQueue(), since stop() may come while the step runs.
void SearchIndex::stepOnQueue() {
    {
        std::lock_guard guard(m_scheduleLock);
        if (!m_running)
            return;
    }
    step();
    bool busy;
    {
        std::lock_guard guard(m_lock);
        busy = m_state == State::building && m_db;
    }
    // While building, the next slice follows at once; the database's queue takes other work in between.
    scheduleOnQueue(busy ? std::chrono::milliseconds(1) : m_options.tick);
}

// Runs steps on the calling thread without the queue until the index is off, is pausing after a
// failure, or is complete and verified. The count ends the loop when steps keep returning early,
// for example because there is no Messages database.
void SearchIndex::runUntilSettled() {
    for (int i = 0; i < 100000; ++i) {
        step();
        std::lock_guard guard(m_lock);
        bool waiting = m_state == State::unavailable && std::chrono::steady_clock::now() < m_notBefore;
        if (m_state == State::off || waiting || (m_state == State::complete && m_verified))
            return;
    }
}

// Drops a pass in progress as well as the pause before the next one, so the next step of a
// complete index compares from the lowest id again.
void SearchIndex::reconcileNow() {
    std::lock_guard guard(m_lock);
    m_nextReconcile = {};
    m_reconcileCursor.reset();
}

// One round of work. The order matters: the source is checked before anything is added, so that
// rows of two databases do not mix, and both comparisons come after the build because they return
// at once while the index is incomplete. The lock is let go between the parts so that searches get
// their turn.
void SearchIndex::step() {
    try {
        {
            std::lock_guard guard(m_lock);
            if (!m_config.settings().searchIndex) {
                // The files are deleted once, at the change to off; later steps find that state
                // and return.
                if (m_state != State::off) {
                    closeUnderLock();
                    deleteFilesUnderLock();
                    m_state = State::off;
                    m_problem.reset();
                }
                return;
            }
            if (std::chrono::steady_clock::now() < m_notBefore && !spaceReturnedUnderLock())
                return;
            if (!openUnderLock())
                return;
        }
        auto source = platform::fileIdentity(m_database.sourcePath());
        if (!source)
            return; // No Messages database: nothing to index, and searches fail as they do without one.
        // The Messages database failed: the queries report that themselves; the next step tries again.
        auto latest = m_database.latestMessageId();
        if (!latest)
            return;
        {
            std::lock_guard guard(m_lock);
            // Replaced (or rewritten smaller in place): indexed anew.
            if (!m_sourceIdentity || *m_sourceIdentity != *source || *latest < m_highestId) {
                // Counted before anything is deleted: if the count fails, the index stays as it
                // was and the next step arrives here again.
                auto count = m_database.messageCount();
                if (!count)
                    return;
                if (m_sourceIdentity)
                    Log::write("search index: the Messages database was replaced; indexing it anew");
                resetUnderLock(*source, *count);
            }
        }
        buildSlice();
        reconcileRecent();
        reconcileSlice();
    } catch (const IndexFailure& e) {
        failed(e.what(), needsNewFile(e), e.cause() == Cause::diskFull);
    } catch (const std::exception& e) {
        // The Messages database reports its failures as results: anything thrown here is the index's own
        // fault. Searches scan meanwhile, and the index tries again after the usual pause.
        failed(std::string("unexpected failure: ") + e.what(), false, false);
    }
}

// Closes the index and sets when a step may try again. An unusable file is deleted and rebuilt
// without a pause; a full disk deletes it too but waits for retryAfter or for space; other
// failures keep the file and wait. Each cause is logged once in the life of this object, however
// often it returns.
void SearchIndex::failed(const std::string& cause, bool rebuild, bool waitForDisk) {
    std::lock_guard guard(m_lock);
    if (m_loggedCauses.insert(cause).second)
        Log::write("search index: %@; searches scan until it is rebuilt", {cause});
    closeUnderLock();
    if (rebuild)
        deleteFilesUnderLock();
    m_state = State::unavailable;
    m_problem = cause;
    m_notBefore = std::chrono::steady_clock::now() +
                  (waitForDisk || !rebuild ? m_options.retryAfter : std::chrono::milliseconds(0));
    // Measured after the deletion above, so the space the index itself gave back does not count as
    // space returned.
    m_spaceWhenFull = waitForDisk ? platform::availableSpace(m_supportDirectory) : std::nullopt;
}

// Lets a step end the pause early once more space is free than right after the disk was full. With
// no measurement the full pause applies.
bool SearchIndex::spaceReturnedUnderLock() const {
    if (!m_spaceWhenFull)
        return false;
    auto space = platform::availableSpace(m_supportDirectory);
    return space && *space > *m_spaceWhenFull;
}

// Returns with an open connection and the members loaded from the meta table, or throws an
// IndexFailure. A file without a usable state leaves m_sourceIdentity empty, which is what makes
// step() reset the index.
bool SearchIndex::openUnderLock() {
    std::string file = path();
    if (m_db) {
        // Deleted or put in place by someone else: this connection would go on with a file nobody sees.
        auto current = platform::fileIdentity(file);
        // The connection follows the file it opened, not the path, so the identity at the path is
        // compared at each step.
        if (current && m_fileIdentity && *current == *m_fileIdentity)
            return true;
        closeUnderLock();
    }
    // It holds the text of the user's messages. A side file that is not there yet has nothing to protect.
    auto keepPrivate = [&] {
        for (const char* side : {"", "-wal", "-shm"})
            if (auto result = platform::setPermissions(file + side, 0600); !result && !*side)
                Log::write("search index: %@", {result.error().description()});
    };
    auto openFile = [&] {
        auto db = must(WritableSQLiteDatabase::open(file, 200));
        keepPrivate();
        must(db->execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"));
        must(db->execute("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT);"));
        return db;
    };
    auto db = openFile();
    auto stored = readStoredState(*db);
    if (!stored) {
        // Whatever else the file holds cannot be trusted either.
        Log::write("search index: its stored state cannot be read; indexing anew");
        // The connection must be closed before its files go; otherwise it would keep the deleted
        // file in use.
        db.reset();
        deleteFilesUnderLock();
        db = openFile();
        stored = StoredState{};
    } else if (stored->version && *stored->version != schemaVersion) {
        // Another layout: its tables go, and the caller indexes anew.
        must(db->execute(
            "DROP TABLE IF EXISTS message_text; DROP TABLE IF EXISTS message_chat; DELETE FROM meta;"));
        stored = StoredState{};
    }
    must(db->execute(
        "CREATE VIRTUAL TABLE IF NOT EXISTS message_text USING fts5(text, body, chats, tokenize = 'trigram');"
        "CREATE TABLE IF NOT EXISTS message_chat(chat_id INTEGER NOT NULL, message_id INTEGER NOT NULL, "
        "PRIMARY KEY (chat_id, message_id)) WITHOUT ROWID;"));
    // A second time, because the writes since the first call may have created the side files.
    keepPrivate();
    m_indexed = 0;
    // Without a version the rows are about to be deleted by the reset, so counting them would be
    // wasted.
    if (stored->version) {
        auto count = must(db->prepare("SELECT COUNT(*) FROM message_text;"));
        m_indexed = must(count.step()) ? count.integer(0) : 0;
    }
    m_db = std::move(db);
    m_fileIdentity = platform::fileIdentity(file);
    m_sourceIdentity = stored->source;
    m_highestId = stored->highestId;
    m_complete = stored->complete;
    m_total = stored->total;
    // Kept from an earlier run: the database may have changed meanwhile, so it serves once compared again.
    m_verified = false;
    // The clock's epoch lies in the past, so the full pass is due at once. Until it ends, an index
    // kept from an earlier run answers no searches.
    m_nextReconcile = {};
    m_reconcileCursor.reset();
    m_state = m_complete ? State::complete : State::building;
    m_problem.reset();
    m_loggedAt = -1;
    return true;
}

// The other members keep their values; a null m_db is what tells the rest of the code not to rely
// on them, and opening loads them again.
void SearchIndex::closeUnderLock() {
    m_db.reset();
    m_fileIdentity.reset();
}

// The connection must be closed first. The error_code form reports a failure instead of throwing,
// which matters because this also runs while another failure is being handled; a file that is not
// there is no error.
void SearchIndex::deleteFilesUnderLock() {
    std::error_code ignored;
    for (const char* side : {"", "-wal", "-shm", "-journal"})
        std::filesystem::remove(path() + side, ignored);
}

// Empties the index and ties it to the given source in one transaction, so the file cannot name a
// new source while it still holds rows of the old one. The members follow after the transaction
// has succeeded.
void SearchIndex::resetUnderLock(const platform::FileIdentity& source, int64_t total) {
    must(m_db->transaction([&]() -> Result<void> {
        must(m_db->execute("DELETE FROM message_text; DELETE FROM message_chat; DELETE FROM meta;"));
        setMeta(*m_db, "version", std::to_string(schemaVersion));
        setMeta(*m_db, "source_device", std::to_string(source.device));
        setMeta(*m_db, "source_inode", std::to_string(source.inode));
        setMeta(*m_db, "highest_id", "0");
        setMeta(*m_db, "complete", "0");
        setMeta(*m_db, "total", std::to_string(total));
        return {};
    }));
    m_sourceIdentity = source;
    m_highestId = 0;
    m_complete = false;
    m_indexed = 0;
    m_total = total;
    m_state = State::building;
    m_loggedAt = -1;
    m_reconcileCursor.reset();
    m_nextReconcile = std::chrono::steady_clock::now() + m_options.reconcileEvery;
    logProgressUnderLock(true);
}

// Deletes both lists, then inserts the messages, in one transaction. `rows` must point to a
// std::vector<Indexable>, which the cast cannot check. A message whose row exists already must be
// in `rewritten`, since its rowid has to be free before the insert.
void SearchIndex::writeBatch(const std::vector<int64_t>& removed, const std::vector<int64_t>& rewritten,
                             const void* rows) {
    const auto& messages = *static_cast<const std::vector<Indexable>*>(rows);
    must(m_db->transaction([&]() -> Result<void> {
        auto deleteText = must(m_db->prepare("DELETE FROM message_text WHERE rowid = ?1;"));
        auto deleteChats = must(m_db->prepare("DELETE FROM message_chat WHERE message_id = ?1;"));
        for (const auto& list : {removed, rewritten})
            for (int64_t id : list) {
                must(deleteText.bind(1, id).run());
                must(deleteChats.bind(1, id).run());
            }
        auto insertText = must(
            m_db->prepare("INSERT INTO message_text(rowid, text, body, chats) VALUES (?1, ?2, ?3, ?4);"));
        auto insertChat =
            must(m_db->prepare("INSERT OR IGNORE INTO message_chat(chat_id, message_id) VALUES (?1, ?2);"));
        for (const auto& message : messages) {
            must(insertText.bind(1, message.id)
                     .bind(2, message.text)
                     .bind(3, message.bodyText)
                     .bind(4, chatTokens(message.chatIds))
                     .run());
            // Every conversation goes in here, including those without a token, because searches
            // in those look them up in this table.
            for (int64_t chat : message.chatIds)
                must(insertChat.bind(1, chat).bind(2, message.id).run());
        }
        return {};
    }));
}

// Reads the source without the lock, then writes under it, so a search waits for one batch at
// most. Because a search may have closed the index during the read, m_db is tested again before
// the write.
void SearchIndex::buildSlice() {
    // While building, about a fifth of a second of batches per step; once complete, whatever is new.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (true) {
        int64_t after;
        {
            std::lock_guard guard(m_lock);
            after = m_highestId;
        }
        auto read = m_database.indexableMessages(after, m_options.batchSize);
        if (!read)
            return;
        auto& messages = *read;
        std::lock_guard guard(m_lock);
        if (!m_db)
            return;
        if (!messages.empty()) {
            writeBatch({}, {}, &messages);
            // The batch must be in ascending id order: its last id becomes the point where the
            // next read goes on.
            m_highestId = messages.back().id;
            m_indexed += static_cast<int64_t>(messages.size());
            // Stored after the rows. In the reverse order an interruption could leave an id that
            // claims messages never written, and the build would pass over them.
            setMeta(*m_db, "highest_id", std::to_string(m_highestId));
        }
        // A short batch means the end was reached. With a batch size of 500 and 1000 messages, two
        // full batches are followed by an empty one, which ends the build.
        bool done = static_cast<int64_t>(messages.size()) < m_options.batchSize;
        if (done && !m_complete) {
            setMeta(*m_db, "complete", "1");
            m_complete = true;
            m_verified = true;
            m_state = State::complete;
            // Messages that arrive during the build can take the number indexed past the count
            // made at the reset.
            m_total = std::max(m_total, m_indexed);
            m_nextReconcile = std::chrono::steady_clock::now() + m_options.reconcileEvery;
            logProgressUnderLock(true);
        } else if (!m_complete) {
            m_total = std::max(m_total, m_indexed);
            logProgressUnderLock(false);
        }
        if (m_complete && m_state != State::complete)
            m_state = State::complete;
        // Tested after the batch, so even a slow step makes some progress.
        if (done || std::chrono::steady_clock::now() >= until)
            return;
    }
}

// Walks all ids up to m_highestId in ranges and corrects the rows that differ. A pass may take
// many steps: m_reconcileCursor holds the last id compared, and is empty between passes. Like the
// build, it reads without the lock and tests m_db again afterwards.
void SearchIndex::reconcileSlice() {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (true) {
        int64_t cursor, highest;
        {
            std::lock_guard guard(m_lock);
            if (!m_db || !m_complete)
                return;
            if (!m_reconcileCursor) {
                if (std::chrono::steady_clock::now() < m_nextReconcile)
                    return;
                m_reconcileCursor = 0;
            }
            cursor = *m_reconcileCursor;
            highest = m_highestId;
        }
        auto read = m_database.indexableMessages(cursor, m_options.batchSize, highest);
        if (!read)
            return;
        auto& messages = *read;
        // A short batch stretches the range to the highest id, so that rows behind the last
        // message are compared too. Say the highest is 3000: a full batch from 1000 that ends at
        // 1720 covers 1001 to 1720, while a short one ending at 2900 covers up to 3000, and a row
        // left at 2950 is found and removed.
        int64_t end =
            static_cast<int64_t>(messages.size()) < m_options.batchSize ? highest : messages.back().id;
        std::lock_guard guard(m_lock);
        if (!m_db)
            return;
        reconcileUnderLock(messages, std::make_pair(cursor, end));
        if (end >= highest) {
            // From here on candidates() may answer.
            m_verified = true;
            m_reconcileCursor.reset();
            m_nextReconcile = std::chrono::steady_clock::now() + m_options.reconcileEvery;
            return;
        }
        m_reconcileCursor = end;
        if (std::chrono::steady_clock::now() >= until)
            return;
    }
}

// Compares messages with their rows and writes the differences. With a range, `messages` must be
// everything the source holds above its first id and up to its second, since any other row there
// is deleted. Without one, just the listed ids are compared and nothing is deleted for good; the
// list must not be empty. Changed messages are moved out of the caller's vector.
void SearchIndex::reconcileUnderLock(std::vector<Indexable>& messages,
                                     std::optional<std::pair<int64_t, int64_t>> wholeRange) {
    // What the index holds for the same ids.
    std::string ids;
    for (const auto& message : messages)
        ids += (ids.empty() ? "" : ",") + std::to_string(message.id);
    auto where = [&](const char* column) {
        return wholeRange ? std::string(column) + " > ?1 AND " + column + " <= ?2"
                          : std::string(column) + " IN (" + ids + ")";
    };
    std::map<int64_t, std::pair<std::optional<std::string>, std::optional<std::string>>> held;
    std::map<int64_t, std::vector<int64_t>> heldChats;
    {
        auto s =
            must(m_db->prepare("SELECT rowid, text, body FROM message_text WHERE " + where("rowid") + ";"));
        auto c = must(m_db->prepare("SELECT message_id, chat_id FROM message_chat WHERE " +
                                    where("message_id") + " ORDER BY message_id, chat_id;"));
        // The list form has its ids in the text of the statement and takes no parameters.
        if (wholeRange) {
            s.bind(1, wholeRange->first).bind(2, wholeRange->second);
            c.bind(1, wholeRange->first).bind(2, wholeRange->second);
        }
        while (must(s.step()))
            held[s.integer(0)] = {s.text(1), s.text(2)};
        while (must(c.step()))
            heldChats[c.integer(0)].push_back(c.integer(1));
    }
    std::vector<int64_t> removed, rewritten;
    std::vector<Indexable> changed;
    for (auto& message : messages) {
        auto it = held.find(message.id);
        std::vector<int64_t> chats = message.chatIds;
        std::sort(chats.begin(), chats.end());
        // Both lists of conversations are sorted, the held one by its query, so a different order
        // is no difference. The lookup gives an empty list for a message held without
        // conversations.
        bool same = it != held.end() && it->second.first == message.text &&
                    it->second.second == message.bodyText && heldChats[message.id] == chats;
        if (it != held.end()) {
            if (!same)
                rewritten.push_back(message.id);
            held.erase(it);
        }
        if (!same)
            changed.push_back(std::move(message));
    }
    // Every row with a message was erased from `held` above, so what remains has no message in the
    // source.
    if (wholeRange)
        for (const auto& [id, texts] : held)
            removed.push_back(id);
    if (!removed.empty() || !changed.empty()) {
        writeBatch(removed, rewritten, &changed);
        // Each rewritten message is also in `changed`, so the unsigned difference is the number of
        // new rows and cannot wrap. With 5 changed, 3 of them rewritten, and 1 removed, the count
        // grows by 1.
        m_indexed +=
            static_cast<int64_t>(changed.size() - rewritten.size()) - static_cast<int64_t>(removed.size());
    }
}

// Compares the recent messages at each step of a complete index, so a change to one of them need
// not wait for the next full pass. Deleted messages do not appear in what is read and are left to
// that pass.
void SearchIndex::reconcileRecent() {
    int64_t highest;
    {
        std::lock_guard guard(m_lock);
        if (!m_db || !m_complete)
            return;
        highest = m_highestId;
    }
    // Newer ones are the build's; a flood of recent messages is left to the full pass.
    auto messages = m_database.recentIndexableMessages(m_options.recentWindow, highest, m_options.batchSize);
    if (!messages || messages->empty())
        return;
    std::lock_guard guard(m_lock);
    // A lower highest id means the index was reset during the read; these messages would then be
    // written ahead of the build.
    if (!m_db || m_highestId < highest)
        return;
    reconcileUnderLock(*messages, std::nullopt);
}

// Unforced lines come at least 100000 messages apart; a negative m_loggedAt lets the next one
// through.
void SearchIndex::logProgressUnderLock(bool force) {
    if (!force && m_loggedAt >= 0 && m_indexed - m_loggedAt < progressEvery)
        return;
    m_loggedAt = m_indexed;
    Log::write("search index: %@ of %@ messages",
               {std::to_string(m_indexed), std::to_string(std::max(m_total, m_indexed))});
}

SearchIndex::Progress SearchIndex::progress() const {
    std::lock_guard guard(m_lock);
    // A complete index that is not yet verified answers no searches, so it is shown as still
    // building.
    State state = m_state == State::complete && !m_verified ? State::building : m_state;
    return Progress{state, m_indexed, std::max(m_total, m_indexed), m_problem};
}

const char* SearchIndex::text(State state) {
    switch (state) {
    case State::off:
        return "off";
    case State::building:
        return "building";
    case State::complete:
        return "complete";
    case State::unavailable:
        return "unavailable";
    }
    return "unavailable";
}

Json SearchIndex::toJSON() const {
    // One copy taken under the lock, so the fields agree with each other.
    Progress p = progress();
    return JSONObject(4)
        .set("state", text(p.state))
        .set("indexed", p.indexed)
        .set("total", p.total)
        .set("problem", p.problem)
        .json();
}

// Turns a search pattern into quoted phrases joined by AND: "hello%world again" gives "world
// again" AND "hello" if both reach shortestSearch. The expression ignores the order of the runs,
// the width of the gaps, short runs and cut text, so a hit is a candidate and not yet a match. No
// result means the index cannot help.
std::optional<std::string> SearchIndex::matchExpression(const std::string& search) {
    if (search.find('\0') != std::string::npos || !UTF8::isValid(search))
        return std::nullopt;
    // "%" and "_" stand for any characters: what lies between them must appear as it is (case aside).
    std::vector<std::string> runs;
    size_t start = 0;
    // Goes one past the end so that the last run is closed like the others; the size is tested
    // before the character is read.
    for (size_t i = 0; i <= search.size(); ++i) {
        if (i == search.size() || search[i] == '%' || search[i] == '_') {
            std::string_view run(search.data() + start, i - start);
            if (characterCount(run) >= shortestSearch)
                runs.push_back(leadingCharacters(run, longestRun));
            start = i + 1;
        }
    }
    if (runs.empty())
        return std::nullopt;
    // The longest runs in bytes come first, so the cut to runsUsed drops the shortest, which
    // narrow the least.
    std::stable_sort(runs.begin(), runs.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    runs.resize(std::min(runs.size(), runsUsed));
    std::string expression;
    for (const auto& run : runs) {
        if (!expression.empty())
            expression += " AND ";
        expression += '"';
        for (char c : run) {
            // A quote inside a phrase is doubled: say "hi" becomes "say ""hi""".
            if (c == '"')
                expression += '"';
            expression += c;
        }
        expression += '"';
    }
    return expression;
}

// No result sends the caller to a scan, while an empty list of ids says that nothing up to
// indexedThrough can match. Messages above that id are not covered. The lock is held to the end
// because steps use the same connection and may close it.
std::optional<SearchNarrowing::Candidates> SearchIndex::candidates(const std::string& search,
                                                                   const Range& range) {
    auto expression = matchExpression(search);
    if (!expression)
        return std::nullopt;
    std::unique_lock guard(m_lock);
    if (!m_db || m_state != State::complete || !m_verified || !m_sourceIdentity)
        return std::nullopt;
    // A database replaced since the last step is not the one indexed.
    auto source = platform::fileIdentity(m_database.sourcePath());
    if (!source || *source != *m_sourceIdentity)
        return std::nullopt;
    try {
        // The text columns only: a search of private-use characters must not find conversations.
        std::string match = "{text body} : (" + *expression + ")";
        std::optional<std::string> token = range.chatId ? chatToken(*range.chatId) : std::nullopt;
        if (token)
            match += " AND chats : \"" + *token + "\"";
        std::string sql =
            "SELECT rowid FROM message_text WHERE message_text MATCH ?1 AND rowid < ?2 AND rowid > ?3";
        // ?5 exists only in this form of the statement, so the bind below repeats the same
        // condition.
        if (range.chatId && !token)
            sql += " AND EXISTS (SELECT 1 FROM message_chat WHERE chat_id = ?5 AND message_id = "
                   "message_text.rowid)";
        sql += std::string(" ORDER BY rowid ") + (range.ascending ? "ASC" : "DESC") + " LIMIT ?4;";
        auto s = must(m_db->prepare(sql));
        // Both bounds are exclusive; an absent one becomes the end of the integer range.
        s.bind(1, std::optional<std::string>(match))
            .bind(2, range.below.value_or(std::numeric_limits<int64_t>::max()))
            .bind(3, range.above.value_or(std::numeric_limits<int64_t>::min()))
            .bind(4, static_cast<int64_t>(range.limit));
        if (range.chatId && !token)
            s.bind(5, *range.chatId);
        Candidates out;
        // Read under the same lock as the rows, so no batch can come between the two.
        out.indexedThrough = m_highestId;
        while (must(s.step()))
            out.ids.push_back(s.integer(0));
        return out;
    } catch (const IndexFailure& e) {
        std::string cause = e.what();
        if (m_loggedCauses.insert(cause).second)
            Log::write("search index: %@; searches scan until it is rebuilt", {cause});
        // The statement has gone with the try block, so the connection can be closed. Other causes
        // leave the index open, and just this search scans.
        if (needsNewFile(e)) {
            // The next step rebuilds it.
            closeUnderLock();
            deleteFilesUnderLock();
            m_state = State::unavailable;
            m_problem = cause;
        }
        return std::nullopt;
    }
}

} // namespace quorvel
