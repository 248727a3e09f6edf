#pragma once

#include "base/MainThread.h"
#include "shell/Seams.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace quorvel::shell {

// The Qt event loop as the process's main thread. Posted work waits in a queue of its own behind a mutex,
// and Qt's event only tells the loop to drain it: what a thread hands over is then ordered by a lock that
// ThreadSanitizer sees, not by Qt's, which it cannot (Qt is not built with it).
class QtMainThread : public MainThread {
public:
    QtMainThread();
    ~QtMainThread() override;
    void post(std::function<void()> work) override;
    bool isCurrent() const override;
    // On the main thread: runs what was posted before it began; later work has its own event.
    void drain();

private:
    QObject* m_context;
    std::mutex m_lock;
    std::deque<std::function<void()>> m_work;
    bool m_drainPosted = false;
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
    void revealFile(const std::string& path) override;
    void comeForward() override;
};

// Alerts as application-modal message boxes.
class MessageBoxPrompter : public Prompter {
public:
    int show(const Alert& alert) override;
};

} // namespace quorvel::shell
