#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

// Writes a temporary file in the same directory, flushes it to disk, gives it `mode` and renames it over
// `path`: a crash leaves the old file or the new one, never half of either. Empty on success, else the
// reason.
std::optional<std::string> writeFileAtomically(const std::string& path, std::string_view bytes,
                                               unsigned mode);

// Creates the directory and its missing parents; the last one gets `mode`. False on failure.
bool createDirectories(const std::string& path, unsigned mode);

bool setPermissions(const std::string& path, unsigned mode);

// Removes a file (not a directory); false when it was not there or could not be removed.
bool removeFile(const std::string& path);

// The whole file, or absent with the reason in `error` when given.
std::optional<std::string> readFile(const std::string& path, std::string* error = nullptr);

bool fileExists(const std::string& path);
bool isExecutableFile(const std::string& path);

// Device and inode: tells whether the file at a path is still the one that was opened.
struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> fileIdentity(const std::string& path);

} // namespace quorvel::platform
