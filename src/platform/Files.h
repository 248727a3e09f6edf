#pragma once

#include "base/Result.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

// Writes a temporary file in the same directory, flushes it to disk, gives it `mode` and renames it over
// `path`: a crash leaves the old file or the new one, never half of either.
Result<void> writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode);

// Creates the directory and its missing parents; the last one gets `mode`. An existing directory is
// success.
Result<void> createDirectories(const std::string& path, unsigned mode);

Result<void> setPermissions(const std::string& path, unsigned mode);

// Removes a file (not a directory). A file that was not there fails with no_such_file_or_directory.
Result<void> removeFile(const std::string& path);

// The whole file.
Result<std::string> readFile(const std::string& path);

bool fileExists(const std::string& path);
bool isExecutableFile(const std::string& path);

// Device and inode: tells whether the file at a path is still the one that was opened.
struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> fileIdentity(const std::string& path);

// The bytes an unprivileged writer may still use on the file system that holds `path`.
std::optional<unsigned long long> availableSpace(const std::string& path);

} // namespace quorvel::platform
