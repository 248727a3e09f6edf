#include "messages/MessageWatcher.h"

#include "api/EventBus.h"
#include "messages/ChatDatabase.h"
#include "platform/FileWatcher.h"
#include "settings/Config.h"

#include <algorithm>

namespace quorvel {

namespace {
constexpr const char* messageEvent = "message";
constexpr const char* readEvent = "read";

std::pair<std::string, std::string> splitPath(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}
} // namespace

std::shared_ptr<MessageWatcher> MessageWatcher::create(ChatDatabase& database, Config& config,
                                                       EventBus& events) {
    return create(database, config, events, Options{});
}

std::shared_ptr<MessageWatcher> MessageWatcher::create(ChatDatabase& database, Config& config,
                                                       EventBus& events, Options options) {
    return std::shared_ptr<MessageWatcher>(new MessageWatcher(database, config, events, options));
}

MessageWatcher::MessageWatcher(ChatDatabase& database, Config& config, EventBus& events, Options options)
    : m_database(database), m_config(config), m_events(events), m_options(options),
      m_schedule(std::make_shared<Schedule>(m_queue)) {}

MessageWatcher::~MessageWatcher() {
    stop();
}

void MessageWatcher::start() {
    std::weak_ptr<MessageWatcher> weak = weak_from_this();
    auto interval =
        m_options.pollInterval.value_or(std::chrono::milliseconds(m_config.settings().pollIntervalMs));
    {
        std::lock_guard guard(m_schedule->lock);
        if (m_schedule->timer)
            m_schedule->timer->cancel();
        // Queued before the first tick can fire, so the first poll always finds the position taken.
        m_queue.async([weak] {
            if (auto watcher = weak.lock())
                watcher->primeOnQueue();
        });
        m_schedule->stopped = false;
        m_schedule->interval = interval;
        m_schedule->nextTick = std::chrono::steady_clock::now() + interval;
        scheduleTickUnderScheduleLock(m_schedule, weak);
    }
    if (m_options.watchFiles)
        watchFiles();
}

void MessageWatcher::stop() {
    {
        std::lock_guard guard(m_schedule->lock);
        m_schedule->stopped = true;
        m_schedule->extraPending = false;
        if (m_schedule->timer)
            m_schedule->timer->cancel();
        if (m_schedule->extra)
            m_schedule->extra->cancel();
        m_schedule->timer.reset();
        m_schedule->extra.reset();
    }
    std::unique_ptr<platform::FileWatcher> watch;
    {
        std::lock_guard guard(m_fileWatchLock);
        watch = std::move(m_fileWatch);
    }
    watch.reset();
    if (!m_queue.isCurrent())
        m_queue.sync([] {});
}

void MessageWatcher::pollNow() {
    m_queue.sync([this] { pollOnQueue(); });
}

bool MessageWatcher::isWatchingFiles() const {
    std::lock_guard guard(m_fileWatchLock);
    return m_fileWatch != nullptr;
}

void MessageWatcher::watchFiles() {
    auto [directory, name] = splitPath(m_database.sourcePath());
    std::weak_ptr<MessageWatcher> weak = weak_from_this();
    // Messages replaces the side files on checkpoints and restarts, so the directory is what is watched.
    auto watch =
        platform::FileWatcher::watch(directory, {name, name + "-wal", name + "-shm", name + "-journal"},
                                     [schedule = m_schedule, weak] { requestExtraPoll(schedule, weak); });
    if (!watch) {
        auto interval = m_schedule->interval.count();
        m_queue.async(
            [weak, text = "could not watch " + directory + " for changes (" + watch.error().code().message() +
                          "); new messages are found by polling every " + std::to_string(interval) + " ms"] {
                auto watcher = weak.lock();
                if (watcher && watcher->onError)
                    watcher->onError(text);
            });
        return;
    }
    std::lock_guard guard(m_fileWatchLock);
    m_fileWatch = std::move(watch).value();
}

void MessageWatcher::scheduleTickUnderScheduleLock(const std::shared_ptr<Schedule>& schedule,
                                                   std::weak_ptr<MessageWatcher> weak) {
    // Deadlines are counted from the start, so the period does not drift; ticks that were missed while a
    // long poll ran are not made up for.
    auto now = std::chrono::steady_clock::now();
    while (schedule->nextTick <= now)
        schedule->nextTick += schedule->interval;
    schedule->timer = schedule->queue.after(schedule->nextTick - now, [schedule, weak] {
        {
            std::lock_guard guard(schedule->lock);
            if (schedule->stopped)
                return;
            scheduleTickUnderScheduleLock(schedule, weak);
        }
        if (auto watcher = weak.lock())
            watcher->pollOnQueue();
    });
}

void MessageWatcher::requestExtraPoll(const std::shared_ptr<Schedule>& schedule,
                                      std::weak_ptr<MessageWatcher> weak) {
    std::lock_guard guard(schedule->lock);
    if (schedule->stopped)
        return;
    auto now = std::chrono::steady_clock::now();
    schedule->lastChange = now;
    ++schedule->changes;
    schedule->extraLooksRemaining = extraPollLooks;
    if (schedule->extraPending)
        return;
    schedule->extraPending = true;
    schedule->firstChange = now;
    scheduleExtraUnderScheduleLock(schedule, std::move(weak),
                                   earliestExtraUnderScheduleLock(*schedule) - now);
}

std::chrono::steady_clock::time_point
MessageWatcher::earliestExtraUnderScheduleLock(const Schedule& schedule) {
    auto settled =
        std::min(schedule.lastChange + extraPollSettle, schedule.firstChange + extraPollSettleLimit);
    return std::max(settled, schedule.lastPollEnd + extraPollGap);
}

void MessageWatcher::scheduleExtraUnderScheduleLock(const std::shared_ptr<Schedule>& schedule,
                                                    std::weak_ptr<MessageWatcher> weak,
                                                    std::chrono::steady_clock::duration delay) {
    schedule->extra = schedule->queue.after(delay, [weak] {
        if (auto watcher = weak.lock())
            watcher->runExtraPollOnQueue();
    });
}

void MessageWatcher::runExtraPollOnQueue() {
    uint64_t changes = 0;
    {
        std::lock_guard guard(m_schedule->lock);
        if (m_schedule->stopped)
            return;
        // Later changes, or a poll that ran while this one waited for the queue, move it back.
        auto earliest = earliestExtraUnderScheduleLock(*m_schedule);
        auto now = std::chrono::steady_clock::now();
        if (now < earliest) {
            scheduleExtraUnderScheduleLock(m_schedule, weak_from_this(), earliest - now);
            return;
        }
        // Changes from here on ask for another poll.
        m_schedule->extraPending = false;
        changes = m_schedule->changes;
    }
    auto position = m_lastSeenId;
    uint64_t published = m_published;
    pollOnQueue();
    std::lock_guard guard(m_schedule->lock);
    // A commit becomes visible only once its sync is done, which on a busy disk can take longer than the
    // settling time, and nothing reports it then: a change that showed nothing new is looked at again.
    // A change reported while this poll ran has its own looks.
    if (m_schedule->changes == changes) {
        if (m_lastSeenId != position || m_published != published)
            m_schedule->extraLooksRemaining = 0;
        else if (m_schedule->extraLooksRemaining > 0)
            --m_schedule->extraLooksRemaining;
    }
    if (m_schedule->extraLooksRemaining == 0 || m_schedule->stopped || m_schedule->extraPending)
        return;
    m_schedule->extraPending = true;
    scheduleExtraUnderScheduleLock(m_schedule, weak_from_this(),
                                   earliestExtraUnderScheduleLock(*m_schedule) -
                                       std::chrono::steady_clock::now());
}

void MessageWatcher::pollOnQueue() {
    ++m_pollCount;
    tickOnQueue();
    std::lock_guard guard(m_schedule->lock);
    m_schedule->lastPollEnd = std::chrono::steady_clock::now();
}

void MessageWatcher::primeOnQueue() {
    if (m_lastSeenId)
        return;
    try {
        int64_t latest = m_database.latestMessageId();
        m_lastSeenId = latest;
        reloadReadStatesOnQueue(latest, ReadStateChanges::keepQuiet);
    } catch (const std::exception&) {
        // The first poll that can read the database takes the position.
    }
}

void MessageWatcher::tickOnQueue() {
    if (m_config.settings().useSnapshot) {
        try {
            m_database.refreshSnapshot();
        } catch (const std::exception&) {
            // The queries below connect again and report what fails.
        }
    }
    int64_t latest = 0;
    try {
        latest = m_database.latestMessageId();
    } catch (const std::exception& e) {
        failedOnQueue(e.what());
        return;
    }
    // Not readable at start, or replaced by a smaller database (a restore from a backup): messages above
    // the newest id are new from here on, as at a normal start.
    if (!m_lastSeenId || latest < *m_lastSeenId) {
        m_consecutiveFailures = 0;
        m_lastSeenId = latest;
        reloadReadStatesOnQueue(latest, ReadStateChanges::keepQuiet);
        return;
    }
    if (*m_lastSeenId >= latest) {
        m_consecutiveFailures = 0;
        reloadReadStatesOnQueue(latest, ReadStateChanges::publish);
        return;
    }
    std::vector<Message> page;
    try {
        page = m_database.messages({.limit = pageSize, .afterId = *m_lastSeenId});
    } catch (const std::exception& e) {
        failedOnQueue(e.what());
        return;
    }
    m_consecutiveFailures = 0;
    if (page.empty()) {
        m_lastSeenId = latest;
        return;
    }
    const bool full = page.size() >= static_cast<size_t>(pageSize);
    if (full) {
        // A full page may have cut the rows of its last message short (one row per conversation): leave
        // that message to the next page, unless it is all the page holds.
        int64_t last = page.back().id;
        auto firstOfLast =
            std::find_if(page.begin(), page.end(), [&](const Message& m) { return m.id == last; });
        if (firstOfLast != page.begin())
            page.erase(firstOfLast, page.end());
    }
    for (const auto& message : page)
        m_events.send(messageEvent, message.toJSON(), message.id);
    m_published += page.size();
    // More may be waiting beyond a full page: go on from the last message published, not from the newest.
    m_lastSeenId = full ? page.back().id : std::max(latest, page.back().id);
    reloadReadStatesOnQueue(*m_lastSeenId, ReadStateChanges::publish);
    if (full)
        requestExtraPoll(m_schedule, weak_from_this());
}

void MessageWatcher::reloadReadStatesOnQueue(int64_t position, ReadStateChanges changes) {
    std::vector<ReadState> states;
    try {
        states = m_database.readStates(std::max<int64_t>(position - readStateWindow, 0), readStateRowCap);
    } catch (const std::exception&) {
        return;
    }
    std::map<StateKey, ReadState> next;
    for (auto& state : states) {
        StateKey key{state.id, state.chatGuid.value_or("")};
        if (changes == ReadStateChanges::publish) {
            auto previous = m_readStates.find(key);
            if (previous != m_readStates.end() && previous->second != state) {
                m_events.send(readEvent, state.toJSON());
                ++m_published;
            }
        }
        next.insert_or_assign(std::move(key), std::move(state));
    }
    m_readStates = std::move(next);
}

void MessageWatcher::failedOnQueue(const std::string& description) {
    ++m_consecutiveFailures;
    if ((m_consecutiveFailures == 1 || m_consecutiveFailures % reportPeriod == 0) && onError)
        onError(description);
}

} // namespace quorvel
