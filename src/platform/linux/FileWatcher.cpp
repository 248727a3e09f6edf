/*
 * Watches one directory through inotify and calls back when a named file in it may have changed.
 * The factory opens the inotify descriptor and a wake eventfd and hands both to the watcher, whose
 * own thread sleeps in poll, reads a batch of events and filters them by name. Watching the
 * directory rather than the files lets a file be created or replaced later without a new watch.
 * The callback runs on that thread, so the watcher must not be destroyed from inside it: the
 * destructor joins the thread.
 */
#include "platform/FileWatcher.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace quorvel::platform {

namespace {

constexpr uint32_t watchedEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

class InotifyWatcher : public FileWatcher {
public:
    InotifyWatcher(int inotify, int wake, std::set<std::string> names, Changed changed)
        : m_inotify(inotify), m_wake(wake), m_names(std::move(names)), m_changed(std::move(changed)),
          m_thread([this] { run(); }) {}

    ~InotifyWatcher() override {
        uint64_t one = 1;
        // The counter is never read back, so the eventfd stays readable and the stop is seen even
        // if the thread is busy in the callback now.
        while (::write(m_wake, &one, sizeof one) < 0 && errno == EINTR) {
        }
        m_thread.join();
        ::close(m_inotify);
        ::close(m_wake);
    }

private:
    void run() {
        alignas(inotify_event) char buffer[16384];
        pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_wake, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // Stopping is checked first, so file events still queued at that moment are dropped.
            if (fds[1].revents)
                return;
            if (!(fds[0].revents & POLLIN))
                continue;
            ssize_t n = ::read(m_inotify, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return;
            }
            // One read can hold many events but leads to at most one callback.
            if (relevant(buffer, static_cast<size_t>(n)))
                m_changed();
        }
    }

    bool relevant(const char* buffer, size_t size) const {
        bool found = false;
        size_t offset = 0;
        while (offset + sizeof(inotify_event) <= size) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // Records vary in size: a 16-byte header with a name field padded to 16 bytes takes
            // 32, so the next starts 32 bytes on.
            size_t length = sizeof(inotify_event) + event->len;
            if (offset + length > size)
                break;
            if (event->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                // Lost events, or the directory itself went away: let the reader look.
                found = true;
            } else if (event->len > 0) {
                // The name is padded with NULs up to len; strnlen cuts them off so that it can
                // match the set.
                std::string name(event->name, strnlen(event->name, event->len));
                found = found || m_names.contains(name);
            }
            offset += length;
        }
        return found;
    }

    int m_inotify;
    int m_wake;
    std::set<std::string> m_names;
    Changed m_changed;
    // Declared last because the thread starts in the initializer list and uses the members above
    // at once.
    std::thread m_thread;
};

} // namespace

Result<std::unique_ptr<FileWatcher>>
FileWatcher::watch(const std::string& directory, const std::vector<std::string>& fileNames, Changed changed) {
    const std::string doing = "Could not watch " + directory;
    int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify < 0) {
        int error = errno;
        return Error::fromErrno(error, doing);
    }
    if (inotify_add_watch(inotify, directory.c_str(), watchedEvents | IN_ONLYDIR) < 0) {
        // Saved first, since close may overwrite errno.
        int error = errno;
        ::close(inotify);
        return Error::fromErrno(error, doing);
    }
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        int error = errno;
        ::close(inotify);
        return Error::fromErrno(error, doing);
    }
    return std::make_unique<InotifyWatcher>(
        inotify, wake, std::set<std::string>(fileNames.begin(), fileNames.end()), std::move(changed));
}

} // namespace quorvel::platform
