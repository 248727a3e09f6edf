#pragma once

#include "base/Result.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::platform {

// Watches a directory and reports changes of the named files in it: writes, and the files being created,
// replaced, renamed or removed. The directory is what is watched, so a file that is replaced by a new one
// keeps being reported.
class FileWatcher {
public:
    using Changed = std::function<void()>;

    // Stops watching; once it returns, `changed` is not called any more. Never destroy a watcher from
    // inside its own `changed`.
    virtual ~FileWatcher() = default;

    // `changed` runs on the watcher's own thread, possibly once for several changes. Fails when the
    // directory cannot be watched.
    static Result<std::unique_ptr<FileWatcher>>
    watch(const std::string& directory, const std::vector<std::string>& fileNames, Changed changed);
};

} // namespace quorvel::platform
