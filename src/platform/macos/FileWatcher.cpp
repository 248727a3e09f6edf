/*
 * Watches a directory and a set of named files in it through one kqueue, and calls back when
 * something changes. The factory registers the directory and a user event for stopping; the
 * constructor then binds the files and starts the thread. From there on only that thread touches
 * the file descriptors, until the destructor has joined it, so no lock is needed. The callback
 * runs on the same thread and must not destroy the watcher.
 */
#include "platform/FileWatcher.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/event.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace quorvel::platform {

namespace {

// kqueue reports a directory's own changes (entries added, removed or renamed) but not writes to the files
// in it, so each named file gets a vnode watch of its own, bound again whenever the directory changes or
// the file reports that it was removed or replaced. A watch on a replaced file would otherwise go silent.
class KqueueWatcher : public FileWatcher {
public:
    KqueueWatcher(int queue, int directoryFd, std::string directory, std::vector<std::string> names,
                  Changed changed)
        : m_queue(queue), m_directoryFd(directoryFd), m_directory(std::move(directory)),
          m_names(std::move(names)), m_fileFds(m_names.size(), -1), m_changed(std::move(changed)) {
        // Before the thread starts, so that the two never bind files at the same time.
        bindFiles();
        m_thread = std::thread([this] { run(); });
    }

    ~KqueueWatcher() override {
        struct kevent wake;
        // Wakes the thread from its endless wait; the descriptors are closed only after the join,
        // when nothing uses them any more.
        EV_SET(&wake, stopIdent, EVFILT_USER, 0, NOTE_TRIGGER, 0, nullptr);
        kevent(m_queue, &wake, 1, nullptr, 0, nullptr);
        m_thread.join();
        for (int fd : m_fileFds)
            if (fd >= 0)
                ::close(fd);
        ::close(m_directoryFd);
        ::close(m_queue);
    }

    // Cannot clash with a descriptor numbered 1, because kqueue tells events apart by filter as
    // well as identifier.
    static constexpr uintptr_t stopIdent = 1;
    static constexpr uint32_t fileEvents = NOTE_WRITE | NOTE_EXTEND | NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE;

private:
    void bindFile(size_t index) {
        if (m_fileFds[index] >= 0) {
            // Closing the descriptor also removes its event from the queue.
            ::close(m_fileFds[index]);
            // Reset before the open, so that a failure further down leaves the slot marked as
            // unbound.
            m_fileFds[index] = -1;
        }
        std::string path = m_directory + "/" + m_names[index];
        int fd = ::open(path.c_str(), O_EVTONLY | O_CLOEXEC);
        if (fd < 0)
            return; // not there yet: the directory's watch reports its creation
        struct kevent change;
        // EV_CLEAR resets the event once it is delivered, so one write does not wake the loop
        // again and again. The index travels in udata and tells run() which file to bind again.
        EV_SET(&change, static_cast<uintptr_t>(fd), EVFILT_VNODE, EV_ADD | EV_CLEAR, fileEvents, 0,
               reinterpret_cast<void*>(static_cast<uintptr_t>(index)));
        if (kevent(m_queue, &change, 1, nullptr, 0, nullptr) < 0) {
            ::close(fd);
            return;
        }
        m_fileFds[index] = fd;
    }

    void bindFiles() {
        for (size_t i = 0; i < m_names.size(); ++i)
            bindFile(i);
    }

    void run() {
        struct kevent events[16];
        for (;;) {
            int n = kevent(m_queue, nullptr, 0, events, 16, nullptr);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            bool changed = false;
            for (int i = 0; i < n; ++i) {
                const struct kevent& event = events[i];
                // Returns without a callback, even when changes came earlier in the same batch.
                if (event.filter == EVFILT_USER)
                    return;
                if (event.filter != EVFILT_VNODE)
                    continue;
                // Any change to the directory's entries counts, including one to a name that is
                // not in the list.
                changed = true;
                // The directory must be told apart by its descriptor first: its udata is null,
                // which would read as index 0, the first file.
                if (static_cast<int>(event.ident) == m_directoryFd) {
                    bindFiles();
                } else if (event.fflags & (NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE)) {
                    auto index = static_cast<size_t>(reinterpret_cast<uintptr_t>(event.udata));
                    if (index < m_names.size())
                        bindFile(index);
                }
            }
            // Called after the rebinding and once per batch, so up to 16 events give a single
            // callback.
            if (changed)
                m_changed();
        }
    }

    int m_queue;
    int m_directoryFd;
    std::string m_directory;
    std::vector<std::string> m_names;
    // Runs parallel to m_names, with -1 for a file that is not bound. It must stay declared after
    // m_names, whose size its initializer reads.
    std::vector<int> m_fileFds;
    Changed m_changed;
    std::thread m_thread;
};

} // namespace

Result<std::unique_ptr<FileWatcher>>
FileWatcher::watch(const std::string& directory, const std::vector<std::string>& fileNames, Changed changed) {
    const std::string doing = "Could not watch " + directory;
    int queue = kqueue();
    if (queue < 0) {
        int error = errno;
        return Error::fromErrno(error, doing);
    }
    int directoryFd = ::open(directory.c_str(), O_EVTONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd < 0) {
        int error = errno;
        ::close(queue);
        return Error::fromErrno(error, doing);
    }
    struct kevent setup[2];
    EV_SET(&setup[0], static_cast<uintptr_t>(directoryFd), EVFILT_VNODE, EV_ADD | EV_CLEAR,
           NOTE_WRITE | NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE, 0, nullptr);
    EV_SET(&setup[1], KqueueWatcher::stopIdent, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, nullptr);
    if (kevent(queue, setup, 2, nullptr, 0, nullptr) < 0) {
        int error = errno;
        ::close(directoryFd);
        ::close(queue);
        return Error::fromErrno(error, doing);
    }
    // From here the watcher owns both descriptors and closes them in its destructor.
    return std::make_unique<KqueueWatcher>(queue, directoryFd, directory, fileNames, std::move(changed));
}

} // namespace quorvel::platform
