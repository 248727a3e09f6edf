/*
 * Builds the surroundings the shell needs in a test: real settings, service components and main
 * thread, with hand-driven timers, a scripted prompter and a recording desktop. ShellFixture owns
 * them and passes them on through deps(), so it has to outlive every model or delegate made from
 * it. A test sets answers or errors first, acts, moves the clock with advance() or runs events
 * with waitFor(), and then reads the records.
 */
#pragma once

#include "service/ServiceComponents.h"
#include "shell/AgentModel.h"
#include "shell/QtSeams.h"
#include "support/MessagesFixture.h"
#include "support/TLSTestClient.h"
#include "support/TestServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <deque>
#include <map>

namespace quorvel::test {

// Timers that fire only when the test moves the clock.
class ManualTimers : public shell::Timers {
public:
    // The zero interval marks a timer that fires once; advance() erases it instead of giving it a
    // new due time.
    Id after(std::chrono::milliseconds delay, std::function<void()> work) override {
        return add(delay, std::chrono::milliseconds(0), std::move(work));
    }
    Id every(std::chrono::milliseconds interval, std::function<void()> work) override {
        return add(interval, interval, std::move(work));
    }
    void cancel(Id id) override { m_timers.erase(id); }
    // Runs everything due up to and including the new time, earliest first, with the clock
    // standing at each timer's due time while its work runs. A 100 ms repeating timer under
    // advance(250ms) runs at 100 and 200 and is left due at 300. The search starts afresh after
    // each call, so work may add or cancel timers, and one added in time still fires in the same
    // advance.
    void advance(std::chrono::milliseconds by) {
        const auto end = m_now + by;
        while (true) {
            auto next = m_timers.end();
            // The comparison is strict and the map is ordered by Id, so of timers due together the
            // one added first runs first.
            for (auto it = m_timers.begin(); it != m_timers.end(); ++it)
                if (it->second.due <= end && (next == m_timers.end() || it->second.due < next->second.due))
                    next = it;
            if (next == m_timers.end())
                break;
            m_now = next->second.due;
            // A copy, because the entry may be erased just below or cancelled by the work itself.
            // The entry is brought up to date before the call for the same reason.
            auto work = next->second.work;
            if (next->second.interval.count() > 0)
                next->second.due += next->second.interval;
            else
                m_timers.erase(next);
            work();
        }
        m_now = end;
    }
    size_t pending() const { return m_timers.size(); }

private:
    struct Timer {
        // The due time is absolute, on the scale of m_now.
        std::chrono::milliseconds due, interval;
        std::function<void()> work;
    };
    Id add(std::chrono::milliseconds delay, std::chrono::milliseconds interval, std::function<void()> work) {
        m_timers[m_next] = {m_now + delay, interval, std::move(work)};
        return m_next++;
    }
    std::chrono::milliseconds m_now{0};
    Id m_next = 1;
    std::map<Id, Timer> m_timers;
};

// Answers alerts from a script (the first button when the script runs out) and keeps what it was shown.
class ScriptedPrompter : public shell::Prompter {
public:
    int show(const shell::Alert& alert) override {
        shown.push_back(alert);
        // The alert is already recorded, so an empty script still leaves a trace of it.
        if (answers.empty())
            return 0;
        int answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> list;
        for (const auto& alert : shown)
            list.push_back(alert.message);
        return list;
    }
    // Button indices, used up from the front, one for each alert.
    std::deque<int> answers;
    std::vector<shell::Alert> shown;
};

// The real clipboard; links and the login item are recorded instead of reaching the desktop.
class RecordingDesktop : public shell::QtDesktop {
public:
    void openLink(const std::string& link) override { links.push_back(link); }
    // The call is recorded even when it fails. The error stays set, so later calls fail too until
    // the test clears it.
    Result<void> setLoginItem(bool enabled) override {
        loginItemCalls.push_back(enabled);
        if (loginItemError)
            return Error(*loginItemError);
        return {};
    }
    std::vector<shell::RunningCopy> runningCopies(const std::string& identifier) override {
        auto found = running.find(identifier);
        return found == running.end() ? std::vector<shell::RunningCopy>{} : found->second;
    }
    void revealFile(const std::string& path) override { calls.push_back("reveal " + path); }
    void comeForward() override { calls.push_back("come forward"); }
    std::vector<std::string> links;
    // What was asked of the desktop beyond links and the login item, in order.
    std::vector<std::string> calls;
    std::vector<bool> loginItemCalls;
    std::optional<std::string> loginItemError;
    std::map<std::string, std::vector<shell::RunningCopy>> running;
};

// Runs the event loop until the condition holds or the limit passes.
template <class Condition> bool waitFor(Condition condition, int milliseconds = 5000) {
    // The condition is tested before the limit, so one that already holds returns without running
    // events.
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > milliseconds)
            return false;
        // With a time limit, processEvents returns as soon as nothing is pending, so the loop
        // keeps polling and also sees changes made by other threads.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A Messages home, settings on a free loopback port without Bonjour, the process's components and the
// seams of the shell.
struct ShellFixture {
    ShellFixture() {
        (void)fx.config().mutate([](Config::Settings& s) {
            s.port = freePort();
            s.bindAllInterfaces = false;
            s.advertiseBonjour = false;
        });
        // Made after the settings are written, so the components start out with the test's port.
        components = std::make_unique<ServiceComponents>(fx.config(), *TestIdentity::shared().identity,
                                                         fx.home(), mainThread);
    }
    ~ShellFixture() {
        // Stopped and destroyed here, while the timers, prompter and desktop are still alive.
        components->service->stop();
        components.reset();
    }
    shell::AgentModel::Dependencies deps(TLSIdentity* tls = nullptr) {
        // The interfaces are read at each call, so a test may change the list after the model is
        // made.
        return {fx.config(),
                tls ? *tls : *TestIdentity::shared().identity,
                *components->service,
                components->events,
                components->sendLimiter,
                components->permissions,
                mainThread,
                desktop,
                prompter,
                timers,
                components->pairingCode,
                [this] { return interfaces; },
                "Test OS 1.0"};
    }

    // fx and mainThread come before the components because those are built on them, and members
    // are destroyed in reverse order.
    MessagesFixture fx;
    shell::QtMainThread mainThread;
    std::unique_ptr<ServiceComponents> components;
    ManualTimers timers;
    ScriptedPrompter prompter;
    RecordingDesktop desktop;
    std::vector<NetworkInfo::Interface> interfaces;
};

} // namespace quorvel::test
