#include "permissions/Permissions.h"

#include "base/WorkPool.h"
#include "platform/Files.h"
#include "platform/Workspace.h"
#include "sqlite/SQLiteDatabase.h"

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <cctype>
#include <thread>

namespace quorvel {

namespace {
using Automation = platform::MessagesApp::Automation;

constexpr std::array<std::pair<Permissions::State, const char*>, 4> texts{{
    {Permissions::State::granted, "granted"},
    {Permissions::State::denied, "denied"},
    {Permissions::State::notDetermined, "notDetermined"},
    {Permissions::State::unknown, "unknown"},
}};

Permissions::State stateOf(Automation outcome, Permissions::State whenNotRunning) {
    switch (outcome) {
    case Automation::granted:
        return Permissions::State::granted;
    case Automation::denied:
        return Permissions::State::denied;
    case Automation::notDetermined:
        return Permissions::State::notDetermined;
    case Automation::notRunning:
        return whenNotRunning;
    case Automation::unknown:
        return Permissions::State::unknown;
    }
    return Permissions::State::unknown;
}

void inBackground(WorkPool& background, std::function<void()> work) {
    asio::post(background.context(), std::move(work));
}

// A scheme of a letter then letters, digits, "+", "-" or ".", a colon, and something after it.
bool isLink(const std::string& text) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    if (!std::isalpha(static_cast<unsigned char>(text[0])))
        return false;
    for (size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    for (unsigned char c : text)
        if (c <= ' ' || c == 0x7f)
            return false;
    return true;
}
} // namespace

const char* Permissions::text(State state) {
    for (const auto& [s, t] : texts)
        if (s == state)
            return t;
    return "unknown";
}

std::optional<Permissions::State> Permissions::fromText(std::string_view text) {
    for (const auto& [s, t] : texts)
        if (text == t)
            return s;
    return std::nullopt;
}

bool Permissions::Once::take() {
    std::lock_guard guard(m_lock);
    if (m_taken)
        return false;
    m_taken = true;
    return true;
}

Permissions::State Permissions::Cached::get() const {
    std::lock_guard guard(m_lock);
    return m_state;
}

void Permissions::Cached::set(State state) {
    std::lock_guard guard(m_lock);
    m_state = state;
}

Permissions::Permissions(std::string home, std::shared_ptr<platform::MessagesApp> messages,
                         WorkPool& background)
    : m_home(std::move(home)), m_messages(std::move(messages)), m_background(background) {}

Permissions::State Permissions::fullDiskAccess() const {
    const std::string path = m_home + "/Library/Messages/chat.db";
    if (!platform::fileExists(path))
        // The system hides the database from a process without the grant but leaves the folder visible.
        return platform::fileExists(m_home + "/Library/Messages") ? State::notDetermined : State::denied;
    // An empty file or a read error tells nothing was readable. Not through a descriptor of our own: the
    // agent's connection to the database would lose its locks when it closed.
    return SQLiteDatabase::hasReadableBytes(path) ? State::granted : State::denied;
}

platform::MessagesApp::Automation Permissions::automationProbe(bool prompt) const {
    if (!m_messages)
        return Automation::unknown;
    return m_messages->automation(prompt);
}

void Permissions::automationAsync(Completion completion) const {
    inBackground(m_background, [this, completion = std::move(completion)] {
        completion(stateOf(automationProbe(false), State::notDetermined));
    });
}

void Permissions::requestAutomation(std::chrono::milliseconds timeout, Completion completion) const {
    inBackground(m_background, [this, timeout, completion = std::move(completion)] {
        if (automationProbe(false) == Automation::notRunning && m_messages) {
            auto deadline = std::chrono::steady_clock::now() + timeout;
            // The launch may take at most what is left of the wait; the probes below tell when it runs.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (m_messages->launchHidden(std::max(left, std::chrono::milliseconds(1))) !=
                platform::MessagesApp::Launch::notFound) {
                while (std::chrono::steady_clock::now() < deadline) {
                    if (automationProbe(false) != Automation::notRunning)
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
                }
            }
        }
        completion(stateOf(automationProbe(true), State::unknown));
    });
}

Permissions::LocalNetworkProbe::LocalNetworkProbe(std::shared_ptr<Cached> cache, WorkPool& background,
                                                  Completion completion)
    : m_cache(std::move(cache)), m_background(background), m_completion(std::move(completion)) {}

void Permissions::LocalNetworkProbe::attach(std::unique_ptr<platform::BonjourBrowser> browser) {
    std::unique_lock guard(m_browserLock);
    if (!m_finished) {
        m_browser = std::move(browser);
        return;
    }
    // The browse failed before it was handed over; it is not this browser's thread, so it can go here.
    guard.unlock();
    browser.reset();
}

void Permissions::LocalNetworkProbe::found() {
    finish(State::granted);
}
void Permissions::LocalNetworkProbe::failed() {
    finish(State::unknown);
}
void Permissions::LocalNetworkProbe::refused() {
    finish(State::denied);
}
void Permissions::LocalNetworkProbe::timedOut() {
    finish(State::denied);
}

void Permissions::LocalNetworkProbe::finish(State state) {
    if (!m_once.take())
        return;
    std::unique_ptr<platform::BonjourBrowser> browser;
    {
        std::lock_guard guard(m_browserLock);
        m_finished = true;
        browser = std::move(m_browser);
    }
    // Outcomes arrive on the browser's own thread, which its destructor waits for.
    if (browser)
        inBackground(m_background,
                     [browser = std::shared_ptr<platform::BonjourBrowser>(std::move(browser))] {});
    m_cache->set(state);
    if (m_completion)
        m_completion(state);
}

void Permissions::localNetwork(const std::string& serviceType, std::chrono::milliseconds timeout,
                               Completion completion) {
    auto probe =
        std::make_shared<LocalNetworkProbe>(m_localNetworkCache, m_background, std::move(completion));
    std::weak_ptr<LocalNetworkProbe> weak = probe;
    platform::BonjourBrowser::Handlers handlers;
    handlers.found = [weak](const std::string&) {
        if (auto p = weak.lock())
            p->found();
    };
    // A browse that cannot start fails on this thread; the answer still belongs on a background one.
    handlers.failed = [weak, &background = m_background](const std::string&) {
        inBackground(background, [weak] {
            if (auto p = weak.lock())
                p->failed();
        });
    };
    handlers.refused = [weak, &background = m_background] {
        inBackground(background, [weak] {
            if (auto p = weak.lock())
                p->refused();
        });
    };
    probe->attach(platform::BonjourBrowser::browse(serviceType, std::move(handlers)));
    // The timer holds the probe until the timeout, however the race ends.
    m_timers.after(timeout, [probe] { probe->timedOut(); });
}

Result<void> Permissions::open(const std::string& link) {
    if (!isLink(link))
        return Error::badInput("\"" + link + "\" is not a link.");
    if (!platform::Workspace::openLink(link))
        return Error::unavailable("The system could not open " + link + ".");
    return {};
}

} // namespace quorvel
