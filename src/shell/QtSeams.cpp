#include "shell/QtSeams.h"

#include "base/Log.h"
#include "platform/LoginItem.h"
#include "platform/RunningApplications.h"
#include "platform/SystemInfo.h"
#include "platform/Workspace.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QUrl>

namespace quorvel::shell {

namespace {

// Receives the drain events. The event carries nothing: every byte the posting thread wrote is reached
// through the queue's mutex.
class DrainContext : public QObject {
public:
    explicit DrainContext(QtMainThread& owner) : m_owner(owner) {}

protected:
    void customEvent(QEvent*) override { m_owner.drain(); }

private:
    QtMainThread& m_owner;
};

} // namespace

// The context object belongs to the thread that runs this constructor. That thread receives the
// drain events and is the one isCurrent() compares with, so construct this on the main thread.
QtMainThread::QtMainThread() : m_context(new DrainContext(*this)) {}

QtMainThread::~QtMainThread() {
    // Qt drops events still pending for a deleted object, so work not yet drained is discarded
    // without being run.
    delete m_context;
}

void QtMainThread::post(std::function<void()> work) {
    {
        std::lock_guard guard(m_lock);
        m_work.push_back(std::move(work));
        // One pending event serves the whole queue. Three posts before the loop gets round to it
        // make three entries but a single event.
        if (m_drainPosted)
            return;
        m_drainPosted = true;
    }
    QCoreApplication::postEvent(m_context, new QEvent(QEvent::User));
}

void QtMainThread::drain() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard guard(m_lock);
        // The batch is taken under the lock but run outside it, so work may call post() without
        // deadlock. Clearing the flag in the same step makes such a post send a new event.
        batch.swap(m_work);
        m_drainPosted = false;
    }
    for (auto& work : batch)
        work();
}

bool QtMainThread::isCurrent() const {
    return QThread::currentThread() == m_context->thread();
}

QtTimers::~QtTimers() {
    for (auto& [id, timer] : m_timers)
        delete timer.data();
}

Timers::Id QtTimers::after(std::chrono::milliseconds delay, std::function<void()> work) {
    return start(delay, false, std::move(work));
}

Timers::Id QtTimers::every(std::chrono::milliseconds interval, std::function<void()> work) {
    return start(interval, true, std::move(work));
}

Timers::Id QtTimers::start(std::chrono::milliseconds interval, bool repeat, std::function<void()> work) {
    const Id id = m_next++;
    auto* timer = new QTimer;
    timer->setSingleShot(!repeat);
    timer->setInterval(interval);
    QObject::connect(timer, &QTimer::timeout, timer, [this, id, repeat, work = std::move(work)] {
        // A one-shot timer leaves the map before its work runs, so the work may start new timers,
        // and cancelling its own id then does nothing.
        if (!repeat)
            cancel(id);
        work();
    });
    m_timers[id] = timer;
    timer->start();
    return id;
}

void QtTimers::cancel(Id id) {
    auto found = m_timers.find(id);
    if (found == m_timers.end())
        return;
    // The timer may be the one whose timeout is being handled, and deleting it at once would
    // destroy the running callback. Deletion therefore waits for the event loop. Unknown or
    // already cancelled ids are ignored.
    if (QTimer* timer = found->second.data()) {
        timer->stop();
        timer->deleteLater();
    }
    m_timers.erase(found);
}

void QtDesktop::copyText(const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(text));
}

void QtDesktop::openLink(const std::string& link) {
    QUrl url(QString::fromStdString(link), QUrl::StrictMode);
    // Text without a scheme, such as "docs/page", is ignored without an error to the caller.
    if (url.isValid() && !url.scheme().isEmpty())
        QDesktopServices::openUrl(url);
}

Result<void> QtDesktop::setLoginItem(bool enabled) {
    auto executable = platform::executablePath();
    if (!executable)
        return Error("The path of the running program is not known.");
    return platform::LoginItem::set(enabled, *executable);
}

std::vector<RunningCopy> QtDesktop::runningCopies(const std::string& bundleIdentifier) {
    std::vector<RunningCopy> copies;
    for (const auto& application : platform::RunningApplications::withBundleIdentifier(bundleIdentifier)) {
        // The callback outlives the loop's list of applications, so it captures the process id by
        // value.
        const int processId = application.processId;
        copies.push_back({application.bundlePath,
                          [processId] { (void)platform::RunningApplications::requestQuit(processId); }});
    }
    return copies;
}

void QtDesktop::revealFile(const std::string& path) {
    if (!platform::Workspace::revealFile(path))
        Log::write("could not show %@ in the file manager", {path});
}

void QtDesktop::comeForward() {
    platform::RunningApplications::showCurrentInDock();
    platform::RunningApplications::bringCurrentToFront();
}

namespace {
QMessageBox::Icon iconOf(Alert::Style style) {
    switch (style) {
    case Alert::Style::warning:
        return QMessageBox::Warning;
    case Alert::Style::critical:
        return QMessageBox::Critical;
    case Alert::Style::informational:
        break;
    }
    return QMessageBox::Information;
}
} // namespace

int MessageBoxPrompter::show(const Alert& alert) {
    QMessageBox box(iconOf(alert.style), "Quorvel", QString::fromStdString(alert.message));
    box.setInformativeText(QString::fromStdString(alert.informative));
    std::vector<QAbstractButton*> buttons;
    for (size_t i = 0; i < alert.buttons.size(); ++i)
        buttons.push_back(box.addButton(QString::fromStdString(alert.buttons[i]),
                                        i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    if (buttons.empty())
        box.setStandardButtons(QMessageBox::Ok);
    else
        box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
    // A program without a Dock icon is not brought forward with its alert: the start-up prompts would
    // otherwise open behind whatever the user is looking at.
    platform::RunningApplications::bringCurrentToFront();
    box.exec();
    for (size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i])
            return static_cast<int>(i);
    // Closing the box is the last (the negative) answer.
    return buttons.empty() ? 0 : static_cast<int>(buttons.size()) - 1;
}

} // namespace quorvel::shell
