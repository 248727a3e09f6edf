#pragma once

#include "base/Result.h"
#include "base/SerialQueue.h"
#include "base/WorkPool.h"
#include "platform/BonjourBrowser.h"
#include "platform/MessagesApp.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// What the agent can find out about the three grants it needs (reading the Messages database, automating
// Messages, being seen on the local network), asking for Automation, and the System Settings pages.
class Permissions {
public:
    enum class State { granted, denied, notDetermined, unknown };
    using Completion = std::function<void(State)>;

    // The text forms are also the JSON forms.
    static const char* text(State state);
    // Exactly the four text forms; anything else is not a state.
    static std::optional<State> fromText(std::string_view text);

    // Lets exactly one of several racing outcomes through.
    class Once {
    public:
        bool take();

    private:
        std::mutex m_lock;
        bool m_taken = false;
    };

    // A state readers take without waiting for a new probe.
    class Cached {
    public:
        State get() const;
        void set(State state);

    private:
        mutable std::mutex m_lock;
        State m_state = State::unknown;
    };

    static constexpr const char* localNetworkServiceType = "_quorvel._tcp";
    static constexpr std::chrono::seconds localNetworkTimeout{4};
    static constexpr std::chrono::seconds automationRequestTimeout{15};
    static constexpr const char* fullDiskAccessLink =
        "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles";
    static constexpr const char* automationLink =
        "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Automation";
    static constexpr const char* localNetworkLink =
        "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_LocalNetwork";

    // `home` is the directory whose Library/Messages/chat.db the agent reads; the probes that wait run on
    // `background`.
    Permissions(std::string home, std::shared_ptr<platform::MessagesApp> messages, WorkPool& background);

    // Synchronous and without a prompt: whether the Messages database can be read.
    State fullDiskAccess() const;

    // The raw Automation probe; `notRunning` is left for each caller to map.
    platform::MessagesApp::Automation automationProbe(bool prompt) const;
    // The probe without a prompt, answered on a background thread; Messages not running is notDetermined.
    void automationAsync(Completion completion) const;
    // Starts Messages when it is not running, waits for it until the timeout, then probes with a prompt;
    // answered on a background thread. Messages still not running is unknown.
    void requestAutomation(std::chrono::milliseconds timeout, Completion completion) const;

    // Browses for the type for at most the timeout; answers once, on a background thread, and keeps the
    // answer in localNetworkCache: granted when any service of the type shows up, denied when none did
    // before the timeout or the system refused the browse, unknown when the browse failed.
    void localNetwork(const std::string& serviceType, std::chrono::milliseconds timeout,
                      Completion completion);
    const Cached& localNetworkCache() const { return *m_localNetworkCache; }

    // Opens a System Settings link: bad input, and nothing run, for a text that is not a link; unavailable
    // when the system's opener is missing or fails.
    static Result<void> open(const std::string& link);

    // One Local Network probe: the browser's reports and the timeout race, and only the first is answered.
    class LocalNetworkProbe {
    public:
        LocalNetworkProbe(std::shared_ptr<Cached> cache, WorkPool& background, Completion completion);
        // Keeps the browser until the first outcome, which releases it away from the browser's own thread.
        void attach(std::unique_ptr<platform::BonjourBrowser> browser);
        void found();
        void failed();
        // The system refused the browse: the grant is missing.
        void refused();
        void timedOut();

    private:
        void finish(State state);

        std::shared_ptr<Cached> m_cache;
        WorkPool& m_background;
        Completion m_completion;
        Once m_once;
        std::mutex m_browserLock;
        bool m_finished = false;
        std::unique_ptr<platform::BonjourBrowser> m_browser;
    };

private:
    std::string m_home;
    std::shared_ptr<platform::MessagesApp> m_messages;
    WorkPool& m_background;
    // Shared with probes still waiting for their timeout.
    std::shared_ptr<Cached> m_localNetworkCache = std::make_shared<Cached>();
    SerialQueue m_timers{"relay.permissions"};
};

} // namespace quorvel
