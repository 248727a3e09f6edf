/*
 * Moves the agent's earlier folder to the present support directory by renaming it, once and
 * without merging. `run` works out the two paths and logs the result; `migrate` checks both names
 * and renames. It has to run before a `Config` is constructed, because that creates the support
 * directory and the move would then end in `destinationExists`.
 */
#include "settings/SupportDirectoryMigration.h"

#include "base/Log.h"
#include "settings/Config.h"

#include <filesystem>
#include <system_error>

namespace quorvel {

namespace fs = std::filesystem;
using Outcome = SupportDirectoryMigration::Outcome;

namespace {

Error moveFailed(const std::string& from, const std::string& to, std::error_code error) {
    return Error(Error::Kind::storage, "Could not move " + from + " to " + to + ": " + error.message() + ".",
                 error);
}

} // namespace

Result<Outcome> SupportDirectoryMigration::run() {
    return run(Config::resolveSupportDirectory(), Config::isUsingOverriddenStorage());
}

Result<Outcome> SupportDirectoryMigration::run(const std::string& supportDirectory, bool overridden) {
    if (overridden)
        return Outcome::nothingToMove;
    fs::path to = fs::path(supportDirectory).lexically_normal();
    // A path such as "/data/agent/" has an empty last part, and its parent is "/data/agent".
    // Without this step the old folder would be looked for inside the new one instead of beside
    // it.
    if (to.has_filename() == false)
        to = to.parent_path();
    const std::string from = (to.parent_path() / previousFolderName).string();
    Result<Outcome> outcome = migrate(from, to.string());
    if (!outcome)
        Log::write("could not move %@ to %@: %@", {from, to.string(), outcome.error().code().message()});
    else if (*outcome == Outcome::moved)
        Log::write("moved %@ to %@", {from, to.string()});
    return outcome;
}

Result<Outcome> SupportDirectoryMigration::migrate(const std::string& from, const std::string& to) {
    std::error_code error;
    // A dangling link still occupies the name, so existence is asked of the entry, not its target.
    if (!fs::exists(fs::symlink_status(from, error)))
        return Outcome::nothingToMove;
    // Checked first because a rename on POSIX systems may replace an existing empty directory
    // without an error.
    if (fs::exists(fs::symlink_status(to, error)))
        return Outcome::destinationExists;
    // Matters to direct callers: in `run` both folders share a parent, which exists if the old
    // folder does.
    fs::path parent = fs::path(to).parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent, error);
        if (error)
            return moveFailed(from, to, error);
    }
    // A rename does not copy, so a destination on another file system gives an error and the old
    // folder stays whole.
    fs::rename(from, to, error);
    if (error)
        return moveFailed(from, to, error);
    return Outcome::moved;
}

} // namespace quorvel
