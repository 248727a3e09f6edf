#pragma once

#include "base/MainThread.h"
#include "shell/Seams.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <map>

namespace quorvel::shell {

// The Qt event loop as the process's main thread.
class QtMainThread : public MainThread {
public:
    QtMainThread();
    ~QtMainThread() override;
    void post(std::function<void()> work) override;
    bool isCurrent() const override;

private:
    QObject* m_context;
};

// Timers as QTimers on the thread that makes them.
class QtTimers : public Timers {
public:
    ~QtTimers() override;
    Id after(std::chrono::milliseconds delay, std::function<void()> work) override;
    Id every(std::chrono::milliseconds interval, std::function<void()> work) override;
    void cancel(Id id) override;

private:
    Id start(std::chrono::milliseconds interval, bool repeat, std::function<void()> work);
    Id m_next = 1;
    std::map<Id, QPointer<QTimer>> m_timers;
};

// The clipboard, links through QDesktopServices, and the login item and running copies of the platform
// layer (there are no running copies where there are no bundles).
class QtDesktop : public Desktop {
public:
    void copyText(const std::string& text) override;
    void openLink(const std::string& link) override;
    Result<void> setLoginItem(bool enabled) override;
    std::vector<RunningCopy> runningCopies(const std::string& bundleIdentifier) override;
};

// Alerts as application-modal message boxes.
class MessageBoxPrompter : public Prompter {
public:
    int show(const Alert& alert) override;
};

} // namespace quorvel::shell
