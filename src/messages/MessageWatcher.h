#pragma once

#include "base/Result.h"
#include "base/SerialQueue.h"
#include "messages/Message.h"
#include "messages/ReadState.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

namespace quorvel {

class ChatDatabase;
class Config;
class DeliveredMessages;
class EventBus;
namespace platform {
class FileWatcher;
}

// Turns changes of the Messages database into "message" and "read" events. A timer polls it every
// poll interval; a watch on the database's directory schedules an extra poll as soon as Messages writes,
// so that new messages do not wait for the timer.
class MessageWatcher : public std::enable_shared_from_this<MessageWatcher> {
public:
    static constexpr int64_t pageSize = 200;
    static constexpr int64_t readStateWindow = 500;
    static constexpr int64_t readStateRowCap = 1000;
    static constexpr int reportPeriod = 30;
    // Extra polls never follow the previous poll more closely than this.
    static constexpr std::chrono::milliseconds extraPollGap{10};
    // A commit writes the log in several steps and becomes visible only after the last one (and its sync),
    // which nothing reports. So the extra poll waits until the files have been quiet this long, but never
    // longer than the limit after the first change, so that a steady writer cannot hold it back.
    static constexpr std::chrono::milliseconds extraPollSettle{5};
    static constexpr std::chrono::milliseconds extraPollSettleLimit{25};
    // Until a commit shows, the database's change counter is read again (a cheap look that reads no
    // message), first soon and then less often, for this long after the latest change; a poll runs only
    // once the counter says another writer committed, so a write costs at most one poll.
    static constexpr std::chrono::milliseconds extraPollWindow{500};
    static constexpr std::chrono::milliseconds firstRecheckGap{1};
    static constexpr std::chrono::milliseconds longestRecheckGap{25};
    // Where the counter cannot be read (a snapshot, an unreadable database) the looks are polls, this far
    // apart.
    static constexpr std::chrono::milliseconds blindRecheckGap{50};
    // A poll that finds something may have seen an earlier commit of a burst while the last one is still
    // becoming visible (its final write reported before the log's index shows it): the counter is watched
    // this much longer.
    static constexpr std::chrono::milliseconds extraPollWindowAfterFinding{150};

    struct Options {
        // Instead of the configuration's poll interval.
        std::optional<std::chrono::milliseconds> pollInterval{};
        bool watchFiles = true;
        // What clients have had, shared with the event stream; the watcher keeps its own without one.
        std::shared_ptr<DeliveredMessages> delivered{};
        // Told of every message published, after it went out (on the watcher's queue: it must not wait).
        std::function<void(const Message&)> arrived{};
    };

    static std::shared_ptr<MessageWatcher> create(ChatDatabase& database, Config& config, EventBus& events);
    static std::shared_ptr<MessageWatcher> create(ChatDatabase& database, Config& config, EventBus& events,
                                                  Options options);
    ~MessageWatcher();
    MessageWatcher(const MessageWatcher&) = delete;
    MessageWatcher& operator=(const MessageWatcher&) = delete;

    // Receives a failure's description on the 1st and every 30th failed poll in a row (extra polls after a
    // change do not count), and once when the database's directory cannot be watched; each timer poll
    // tries to watch it again until it can. Set before start; called on the watcher's queue.
    std::function<void(const std::string&)> onError;

    // Takes the newest message as the position and starts polling.
    void start();
    // No poll starts afterwards; one that is running has finished when this returns (unless called from it).
    // It can be started again, from the newest message then.
    void stop();
    // One poll, now, on the caller's thread; returns when it is done.
    void pollNow();
    // Polls this far apart from now on; a running watcher keeps its position and its file watch.
    void setPollInterval(std::chrono::milliseconds interval);

    bool isWatchingFiles() const;
    // Polls run so far, by the timer, the file watch or pollNow().
    uint64_t pollCount() const { return m_pollCount; }

private:
    // A message's read state is kept per conversation: a message in two conversations has a row in each.
    using StateKey = std::pair<int64_t, std::string>;

    // What the timer, the file watch and stop() share; the file watch's thread reaches the watcher only
    // through work queued here.
    struct Schedule {
        explicit Schedule(SerialQueue q) : queue(std::move(q)) {}
        SerialQueue queue;
        std::mutex lock;
        bool stopped = true;
        bool extraPending = false;
        // Extra looks go on until then, or until a poll after the latest change found nothing new.
        std::chrono::steady_clock::time_point extraUntil;
        std::chrono::milliseconds recheckGap{firstRecheckGap};
        // When the pending extra look runs.
        std::chrono::steady_clock::time_point extraAt;
        uint64_t changes = 0;
        std::chrono::milliseconds interval{1500};
        std::chrono::steady_clock::time_point nextTick;
        std::chrono::steady_clock::time_point lastPollEnd;
        std::chrono::steady_clock::time_point firstChange;
        std::chrono::steady_clock::time_point lastChange;
        std::shared_ptr<ScheduledWork> timer;
        std::shared_ptr<ScheduledWork> extra;
    };

    MessageWatcher(ChatDatabase& database, Config& config, EventBus& events, Options options);

    // Under the schedule's lock.
    static void scheduleTickUnderScheduleLock(const std::shared_ptr<Schedule>& schedule,
                                              std::weak_ptr<MessageWatcher> watcher);
    static std::chrono::steady_clock::time_point earliestExtraUnderScheduleLock(const Schedule& schedule);
    static void scheduleExtraUnderScheduleLock(const std::shared_ptr<Schedule>& schedule,
                                               std::weak_ptr<MessageWatcher> watcher,
                                               std::chrono::steady_clock::duration delay);

    // Takes the schedule's lock.
    static void requestExtraPoll(const std::shared_ptr<Schedule>& schedule,
                                 std::weak_ptr<MessageWatcher> watcher);
    // Reports a failure only when asked: the polls that try again stay quiet.
    enum class WatchFailure { report, keepQuiet };
    void watchFiles(WatchFailure failure);

    // On the queue.
    void runExtraPollOnQueue();
    void pollOnQueue();
    void tickOnQueue();
    void primeOnQueue();
    // Takes the newest message as the position and remembers every guid; fails when it cannot read.
    Result<void> takePositionOnQueue();
    // The file was replaced: publishes, in id order, the new file's messages whose guids no client has had
    // (a guid is a message's identity across files, since a restore numbers the ids anew), and goes on
    // from its newest id.
    void followReplacedFileOnQueue();
    // Reads the read states of the messages just below `position`; with `publish`, those that differ from
    // the last reading are published as "read" events. A failed read keeps the last reading.
    enum class ReadStateChanges { keepQuiet, publish };
    void reloadReadStatesOnQueue(int64_t position, ReadStateChanges changes);
    void failedOnQueue(const Error& failure);

    ChatDatabase& m_database;
    Config& m_config;
    EventBus& m_events;
    Options m_options;
    SerialQueue m_queue{"relay.watcher"};
    std::shared_ptr<Schedule> m_schedule;

    mutable std::mutex m_fileWatchLock;
    std::unique_ptr<platform::FileWatcher> m_fileWatch;

    // Absent until the database could be read once: the newest id then becomes the position.
    std::optional<int64_t> m_lastSeenId;
    // The database's source generation the position belongs to.
    uint64_t m_generation = 0;
    std::shared_ptr<DeliveredMessages> m_delivered;
    int m_consecutiveFailures = 0;
    // False while an extra poll runs: only the timer's polls (and pollNow) pace the failure reports.
    bool m_countFailures = true;
    std::atomic<uint64_t> m_pollCount{0};
    // Counts starts and stops, so that work queued by one run is not done in the next.
    std::atomic<uint64_t> m_runs{0};
    // The database's change counter as the last poll began.
    std::optional<std::pair<uint64_t, int64_t>> m_polledStamp;
    // Events published, so that a poll can tell whether it found anything.
    uint64_t m_published = 0;
    std::map<StateKey, ReadState> m_readStates;
};

} // namespace quorvel
