/*
 * Wraps POSIX file calls, turning failures into an Error with the path and the system's reason, or
 * into an empty or false answer for the simple queries. writeFileAtomically() fills a temporary
 * file and renames it over the target, so readers see either the old content or the new.
 * createDirectories() calls itself for missing parents and finishes with setPermissions().
 */
#include "platform/Files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace quorvel::platform {

Result<void> writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode) {
    const std::string doing = "Could not write " + path;
    // Placed beside the target because rename cannot cross file systems. mkstemp replaces the X's
    // with a unique ending.
    std::string temporary = path + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0)
        return Error::fromErrno(errno, doing);
    // Takes the error as an argument because close and unlink may change errno.
    auto fail = [&](int error) {
        close(fd);
        unlink(temporary.c_str());
        return Error::fromErrno(error, doing);
    };
    // mkstemp creates the file for its owner alone; fchmod sets the wanted mode without the umask.
    if (fchmod(fd, static_cast<mode_t>(mode)) != 0)
        return fail(errno);
    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    if (fsync(fd) != 0)
        return fail(errno);
    // Does not use fail(), which would close the descriptor a second time.
    if (close(fd) != 0) {
        int error = errno;
        unlink(temporary.c_str());
        return Error::fromErrno(error, doing);
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        unlink(temporary.c_str());
        return Error::fromErrno(error, doing);
    }
    return {};
}

Result<void> createDirectories(const std::string& path, unsigned mode) {
    const std::string doing = "Could not create the folder " + path;
    if (path.empty())
        return Error::fromErrno(ENOENT, doing);
    struct stat st {};
    // A folder that already exists keeps its permissions.
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? Result<void>() : Error::fromErrno(ENOTDIR, doing);
    size_t slash = path.find_last_of('/');
    // A parent that cannot be made shows in the mkdir below, with the system's reason.
    if (slash != std::string::npos && slash > 0)
        (void)createDirectories(path.substr(0, slash), 0755);
    // EEXIST also covers a trailing slash: for "/a/b/" the parent step makes "/a/b", and
    // setPermissions() then gives it the requested mode.
    if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
        return Error::fromErrno(errno, doing);
    // mkdir's mode is reduced by the umask: 0777 under 022 becomes 0755.
    return setPermissions(path, mode);
}

Result<void> setPermissions(const std::string& path, unsigned mode) {
    if (chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
        return Error::fromErrno(errno, "Could not set the permissions of " + path);
    return {};
}

Result<std::string> readFile(const std::string& path) {
    const std::string doing = "Could not read " + path;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Error::fromErrno(errno, doing);
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int error = errno;
            close(fd);
            return Error::fromErrno(error, doing);
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

Result<void> removeFile(const std::string& path) {
    if (unlink(path.c_str()) != 0)
        return Error::fromErrno(errno, "Could not remove " + path);
    return {};
}

bool fileExists(const std::string& path) {
    struct stat st {};
    // Follows symbolic links, so a link to a missing target counts as absent.
    return stat(path.c_str(), &st) == 0;
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::optional<FileIdentity> fileIdentity(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return std::nullopt;
    // Device and inode together identify a file, so two hard links to it compare equal.
    return FileIdentity{static_cast<unsigned long long>(st.st_dev),
                        static_cast<unsigned long long>(st.st_ino)};
}

std::optional<unsigned long long> availableSpace(const std::string& path) {
    struct statvfs fs {};
    if (statvfs(path.c_str(), &fs) != 0)
        return std::nullopt;
    // Counts the blocks open to unprivileged users: 1000 blocks of 4096 bytes give 4096000.
    return static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_frsize);
}

} // namespace quorvel::platform
