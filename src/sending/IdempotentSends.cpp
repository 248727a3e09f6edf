#include "sending/IdempotentSends.h"

#include "base/JSONCoding.h"
#include "base/Log.h"
#include "platform/Files.h"

#include <algorithm>
#include <vector>

namespace quorvel {

namespace {

constexpr int64_t inFlightRetryAfter = 5;

bool validKey(std::string_view key) {
    return !key.empty() && key.size() <= IdempotentSends::maxKeyLength &&
           std::all_of(key.begin(), key.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

Error conflict(std::string description) {
    return Error::refused(std::move(description)).named(IdempotentSends::conflictReason);
}

} // namespace

IdempotentSends::Claim::Claim(Claim&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr)), m_key(std::move(other.m_key)) {}

IdempotentSends::Claim::~Claim() {
    if (m_owner)
        m_owner->settle(m_key, nullptr);
}

void IdempotentSends::Claim::keep(const Answer& answer) {
    if (auto* owner = std::exchange(m_owner, nullptr))
        owner->settle(m_key, &answer);
}

IdempotentSends::IdempotentSends(std::string supportDirectory, std::function<TimePoint()> now, size_t keep)
    : m_path(std::move(supportDirectory) + "/" + fileName), m_now(std::move(now)), m_keep(keep) {
    if (!m_now)
        m_now = [] { return Clock::now(); };
}

Result<IdempotentSends::Begun> IdempotentSends::begin(std::string_view key, std::chrono::milliseconds wait) {
    if (!validKey(key))
        return Error::badInput("Idempotency-Key must be 1 to " + std::to_string(maxKeyLength) +
                               " visible ASCII characters");
    const std::string name(key);
    std::unique_lock guard(m_lock);
    loadIfNeededLocked();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        trimLocked(m_now());
        auto found = m_entries.find(name);
        if (found == m_entries.end())
            break;
        switch (found->second.state) {
        case State::answered:
            return Begun(found->second.answer);
        case State::interrupted:
            return conflict(
                "The send with this Idempotency-Key was on its way when the agent stopped, and it "
                "may have gone out; it is not sent again. Look for it in the conversation.");
        case State::sending:
            if (m_settled.wait_until(guard, deadline) == std::cv_status::timeout &&
                m_entries.contains(name) && m_entries.at(name).state == State::sending)
                return conflict("The send with this Idempotency-Key is still on its way.")
                    .retryingAfter(inFlightRetryAfter);
            continue;
        }
    }
    m_entries[name] = Entry{State::sending, m_now(), {}};
    if (auto written = persistLocked(); !written) {
        m_entries.erase(name);
        Log::write("could not keep a send's Idempotency-Key: %@", {written.error().description()});
        return Error(Error::Kind::storage,
                     "The message was not sent, because its Idempotency-Key could not be kept: " +
                         written.error().description(),
                     written.error().code());
    }
    return Begun(Claim(*this, name));
}

void IdempotentSends::settle(const std::string& key, const Answer* answer) {
    {
        std::lock_guard guard(m_lock);
        if (answer)
            m_entries[key] = Entry{State::answered, m_now(), *answer};
        else
            m_entries.erase(key);
        // Memory holds what happened either way; a file that cannot say it would, after a restart, only
        // refuse the key's next send, never make one twice.
        if (auto written = persistLocked(); !written)
            Log::write("could not write down how a send with an Idempotency-Key ended: %@",
                       {written.error().description()});
    }
    m_settled.notify_all();
}

void IdempotentSends::trimLocked(TimePoint now) {
    std::erase_if(m_entries, [&](const auto& entry) {
        return entry.second.state != State::sending && entry.second.at <= now - keptFor;
    });
    if (m_entries.size() <= m_keep)
        return;
    // The oldest settled keys go first; a send on its way keeps its key.
    std::vector<std::pair<TimePoint, std::string>> settled;
    for (const auto& [key, entry] : m_entries)
        if (entry.state != State::sending)
            settled.emplace_back(entry.at, key);
    std::sort(settled.begin(), settled.end());
    for (size_t i = 0; i < settled.size() && m_entries.size() > m_keep; ++i)
        m_entries.erase(settled[i].second);
}

void IdempotentSends::loadIfNeededLocked() {
    if (m_loaded)
        return;
    // Read once whatever happens: a file that cannot be read is replaced at the next write.
    m_loaded = true;
    auto bytes = platform::readFile(m_path);
    if (!bytes)
        return;
    try {
        Json entries = JSONCoding::decode(*bytes);
        if (!entries.is_array())
            return;
        for (const Json& item : entries) {
            if (!item.is_object() || !item.contains("key") || !item["key"].is_string() ||
                !item.contains("at") || !item["at"].is_string())
                continue;
            auto at = JSONCoding::parseDate(item["at"].get<std::string>());
            if (!at)
                continue;
            Entry entry{State::interrupted, *at, {}};
            // A send that was on its way when the agent stopped has no answer: it may or may not have gone.
            if (item.contains("status") && item["status"].is_number_integer() && item.contains("body") &&
                item["body"].is_string())
                entry =
                    Entry{State::answered, *at, {item["status"].get<int>(), item["body"].get<std::string>()}};
            m_entries[item["key"].get<std::string>()] = std::move(entry);
        }
    } catch (const JSONCoding::DecodingError&) {
        return;
    } catch (const Json::exception&) {
        return;
    }
    trimLocked(m_now());
}

Result<void> IdempotentSends::persistLocked() {
    Json entries = Json::array();
    for (const auto& [key, entry] : m_entries) {
        Json item = {{"key", key},
                     {"at", JSONCoding::formatDate(std::chrono::floor<std::chrono::seconds>(entry.at))}};
        if (entry.state == State::answered) {
            item["status"] = entry.answer.status;
            item["body"] = entry.answer.body;
        }
        entries.push_back(std::move(item));
    }
    return platform::writeFileAtomically(m_path, JSONCoding::encode(entries), 0600);
}

} // namespace quorvel
