#include "messages/MessageWatcher.h"

#include "api/EventBus.h"
#include "messages/ChatDatabase.h"
#include "messages/DeliveredMessages.h"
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
      m_schedule(std::make_shared<Schedule>(m_queue)),
      m_delivered(options.delivered ? options.delivered : std::make_shared<DeliveredMessages>()) {}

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
        // Queued before the first tick can fire, so the first poll always finds the position taken. A
        // prime still waiting when the watcher is stopped belongs to that run and is dropped.
        uint64_t run = ++m_runs;
        m_queue.async([weak, run] {
            if (auto watcher = weak.lock(); watcher && watcher->m_runs == run)
                watcher->primeOnQueue();
        });
        m_schedule->stopped = false;
        m_schedule->interval = interval;
        m_schedule->nextTick = std::chrono::steady_clock::now() + interval;
        scheduleTickUnderScheduleLock(m_schedule, weak);
    }
    if (m_options.watchFiles)
        watchFiles(WatchFailure::report);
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
    // Started again, it takes its position anew: what was written while it was stopped is not news.
    ++m_runs;
    auto forgetPosition = [this] { m_lastSeenId.reset(); };
    if (m_queue.isCurrent())
        forgetPosition();
    else
        m_queue.sync(forgetPosition);
    // A poll that ran meanwhile may just have set the watch up again.
    std::lock_guard guard(m_fileWatchLock);
    m_fileWatch.reset();
}

void MessageWatcher::pollNow() {
    m_queue.sync([this] { pollOnQueue(); });
}

void MessageWatcher::setPollInterval(std::chrono::milliseconds interval) {
    std::lock_guard guard(m_schedule->lock);
    m_schedule->interval = interval;
    if (m_schedule->stopped)
        return;
    if (m_schedule->timer)
        m_schedule->timer->cancel();
    m_schedule->nextTick = std::chrono::steady_clock::now() + interval;
    scheduleTickUnderScheduleLock(m_schedule, weak_from_this());
}

bool MessageWatcher::isWatchingFiles() const {
    std::lock_guard guard(m_fileWatchLock);
    return m_fileWatch != nullptr;
}

void MessageWatcher::watchFiles(WatchFailure failure) {
    auto [directory, name] = splitPath(m_database.sourcePath());
    std::weak_ptr<MessageWatcher> weak = weak_from_this();
    // Messages replaces the side files on checkpoints and restarts, so the directory is what is watched.
    auto watch =
        platform::FileWatcher::watch(directory, {name, name + "-wal", name + "-shm", name + "-journal"},
                                     [schedule = m_schedule, weak] { requestExtraPoll(schedule, weak); });
    if (!watch) {
        if (failure == WatchFailure::keepQuiet)
            return;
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
    {
        std::lock_guard guard(m_schedule->lock);
        if (m_schedule->stopped)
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
        if (auto watcher = weak.lock()) {
            // The folder may exist now (a new account, access granted later).
            if (watcher->m_options.watchFiles && !watcher->isWatchingFiles())
                watcher->watchFiles(WatchFailure::keepQuiet);
            watcher->pollOnQueue();
        }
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
    schedule->extraUntil = now + extraPollWindow;
    schedule->recheckGap = firstRecheckGap;
    if (schedule->extraPending) {
        // A look that waits for the files to settle moves itself back; only a recheck further away than
        // this change needs is brought forward, as the first look of a burst of its own.
        if (schedule->extraAt <= earliestExtraUnderScheduleLock(*schedule))
            return;
        if (schedule->extra)
            schedule->extra->cancel();
    }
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
    schedule->extraAt = std::chrono::steady_clock::now() + delay;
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
    // Nothing committed since the last poll: it would find what that one found.
    auto stamp = m_database.changeStamp();
    bool committed = !stamp || stamp != m_polledStamp;
    auto position = m_lastSeenId;
    uint64_t published = m_published;
    if (committed) {
        m_countFailures = false;
        pollOnQueue();
        m_countFailures = true;
    }
    std::lock_guard guard(m_schedule->lock);
    auto now = std::chrono::steady_clock::now();
    // A change reported while this poll ran has its own window.
    if (committed && m_schedule->changes == changes) {
        if (m_lastSeenId != position || m_published != published)
            m_schedule->extraUntil = std::max(m_schedule->extraUntil, now + extraPollWindowAfterFinding);
        else if (stamp)
            m_schedule->extraUntil = now;
    }
    if (now >= m_schedule->extraUntil || m_schedule->stopped || m_schedule->extraPending)
        return;
    m_schedule->extraPending = true;
    // Without a counter to read, every look is a poll.
    auto next = now + (stamp ? m_schedule->recheckGap : blindRecheckGap);
    if (committed)
        m_schedule->recheckGap = firstRecheckGap;
    else
        m_schedule->recheckGap = std::min(m_schedule->recheckGap * 2, longestRecheckGap);
    scheduleExtraUnderScheduleLock(m_schedule, weak_from_this(),
                                   std::max(next, earliestExtraUnderScheduleLock(*m_schedule)) - now);
}

void MessageWatcher::pollOnQueue() {
    ++m_pollCount;
    // Read first: a commit during the poll then shows as a change at the next look.
    m_polledStamp = m_database.changeStamp();
    tickOnQueue();
    std::lock_guard guard(m_schedule->lock);
    m_schedule->lastPollEnd = std::chrono::steady_clock::now();
}

void MessageWatcher::primeOnQueue() {
    if (m_lastSeenId)
        return;
    // When it cannot read, the first poll that can takes the position.
    (void)takePositionOnQueue();
}

Result<void> MessageWatcher::takePositionOnQueue() {
    auto generation = m_database.sourceGeneration();
    if (!generation)
        return generation.error();
    auto latest = m_database.latestMessageId();
    if (!latest)
        return latest.error();
    auto known = m_database.messageGuids(0);
    if (!known)
        return known.error();
    auto after = m_database.sourceGeneration();
    if (!after)
        return after.error();
    if (*after != *generation)
        return Error::unavailable("The Messages database was replaced while it was read.");
    m_generation = *generation;
    m_lastSeenId = *latest;
    m_delivered->rememberAll(*known);
    reloadReadStatesOnQueue(*latest, ReadStateChanges::keepQuiet);
    return {};
}

void MessageWatcher::followReplacedFileOnQueue() {
    auto generation = m_database.sourceGeneration();
    if (!generation)
        return failedOnQueue(generation.error());
    // The whole file in one query: a restored copy's oldest messages are as old as its newest.
    auto present = m_database.messageGuids(0);
    if (!present)
        return failedOnQueue(present.error());
    std::vector<Message> unseen;
    int64_t newest = 0;
    int64_t restoredTo = 0;
    const std::vector<uint64_t> had = m_delivered->sortedDigests();
    std::unordered_set<int64_t> unseenIds;
    for (const auto& [id, guid] : *present) {
        newest = std::max(newest, id);
        if (std::binary_search(had.begin(), had.end(), DeliveredMessages::digest(guid)))
            restoredTo = std::max(restoredTo, id);
        else
            unseenIds.insert(id);
    }
    if (!unseenIds.empty()) {
        int64_t cursor = *std::min_element(unseenIds.begin(), unseenIds.end()) - 1;
        while (cursor < newest) {
            auto page = m_database.messages({.limit = pageSize, .afterId = cursor});
            if (!page)
                return failedOnQueue(page.error());
            if (page->empty())
                break;
            cursor = page->back().id;
            for (auto& message : *page)
                if (unseenIds.contains(message.id))
                    unseen.push_back(std::move(message));
        }
    }
    auto after = m_database.sourceGeneration();
    if (!after)
        return failedOnQueue(after.error());
    if (*after != *generation)
        return; // Replaced again meanwhile: the next poll starts over on the newest file.
    m_consecutiveFailures = 0;
    // Noted before the messages go out, so that a client that resumes meanwhile already finds it.
    m_delivered->noteRestoredTo(restoredTo, m_lastSeenId.value_or(0));
    // With their ids, in id order: a client that resumes from one of them gets what follows it.
    for (const auto& message : unseen) {
        m_events.send(messageEvent, message.toJSON(), message.id);
        m_delivered->remember(message.id, message.guid);
    }
    if (m_options.arrived)
        for (const auto& message : unseen)
            m_options.arrived(message);
    m_published += unseen.size();
    m_generation = *generation;
    m_lastSeenId = newest;
    // Ids name other messages now: the states read so far say nothing about them.
    m_readStates.clear();
    reloadReadStatesOnQueue(newest, ReadStateChanges::keepQuiet);
}

void MessageWatcher::tickOnQueue() {
    // A copy that cannot be taken shows again in the queries below, which report it.
    if (m_config.settings().useSnapshot)
        (void)m_database.refreshSnapshot();
    auto latestRead = m_database.latestMessageId();
    if (!latestRead)
        return failedOnQueue(latestRead.error());
    auto generationRead = m_database.sourceGeneration();
    if (!generationRead)
        return failedOnQueue(generationRead.error());
    const int64_t latest = *latestRead;
    const uint64_t generation = *generationRead;
    // Not readable at start: messages above the newest id are new from here on, as at a normal start.
    if (!m_lastSeenId) {
        if (auto taken = takePositionOnQueue(); !taken)
            return failedOnQueue(taken.error());
        m_consecutiveFailures = 0;
        return;
    }
    // Replaced by another file (a restore from a backup), or its newest messages were removed: ids no
    // longer say what the clients have had, guids do.
    if (generation != m_generation || latest < *m_lastSeenId) {
        followReplacedFileOnQueue();
        return;
    }
    if (*m_lastSeenId >= latest) {
        m_consecutiveFailures = 0;
        reloadReadStatesOnQueue(latest, ReadStateChanges::publish);
        return;
    }
    auto read = m_database.messages({.limit = pageSize, .afterId = *m_lastSeenId});
    if (!read)
        return failedOnQueue(read.error());
    // Read from a file swapped in since the position was checked: the next poll follows it.
    auto after = m_database.sourceGeneration();
    if (!after)
        return failedOnQueue(after.error());
    if (*after != generation)
        return;
    std::vector<Message> page = std::move(*read);
    m_consecutiveFailures = 0;
    if (page.empty()) {
        m_lastSeenId = latest;
        return;
    }
    const bool full = countMessages(page) >= static_cast<size_t>(pageSize);
    for (const auto& message : page) {
        m_events.send(messageEvent, message.toJSON(), message.id);
        m_delivered->remember(message.id, message.guid);
    }
    if (m_options.arrived)
        for (const auto& message : page)
            m_options.arrived(message);
    m_published += page.size();
    // More may be waiting beyond a full page: go on from the last message published, not from the newest.
    m_lastSeenId = full ? page.back().id : std::max(latest, page.back().id);
    reloadReadStatesOnQueue(*m_lastSeenId, ReadStateChanges::publish);
    if (full)
        requestExtraPoll(m_schedule, weak_from_this());
}

void MessageWatcher::reloadReadStatesOnQueue(int64_t position, ReadStateChanges changes) {
    // Unreadable for now: the states stay as they were, and the next poll that can read compares again.
    auto states = m_database.readStates(std::max<int64_t>(position - readStateWindow, 0), readStateRowCap);
    if (!states)
        return;
    std::map<StateKey, ReadState> next;
    for (auto& state : *states) {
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

void MessageWatcher::failedOnQueue(const Error& failure) {
    // Up to ten extra looks follow each change: counted, they would bring the reports that much sooner.
    if (!m_countFailures)
        return;
    ++m_consecutiveFailures;
    if ((m_consecutiveFailures == 1 || m_consecutiveFailures % reportPeriod == 0) && onError)
        onError(failure.description());
}

} // namespace quorvel
