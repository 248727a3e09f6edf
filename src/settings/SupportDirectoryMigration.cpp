#include "settings/SupportDirectoryMigration.h"

#include "base/Log.h"
#include "settings/Config.h"

#include <filesystem>
#include <system_error>

namespace quorvel {

namespace fs = std::filesystem;
using Kind = SupportDirectoryMigration::Outcome::Kind;

SupportDirectoryMigration::Outcome SupportDirectoryMigration::run() {
    return run(Config::resolveSupportDirectory(), Config::isUsingOverriddenStorage());
}

SupportDirectoryMigration::Outcome SupportDirectoryMigration::run(const std::string& supportDirectory,
                                                                  bool overridden) {
    if (overridden)
        return {};
    fs::path to = fs::path(supportDirectory).lexically_normal();
    if (to.has_filename() == false)
        to = to.parent_path();
    const std::string from = (to.parent_path() / previousFolderName).string();
    Outcome outcome = migrate(from, to.string());
    if (outcome.kind == Kind::moved)
        Log::write("moved %@ to %@", {from, to.string()});
    else if (outcome.kind == Kind::failed)
        Log::write("could not move %@ to %@: %@", {from, to.string(), outcome.message});
    return outcome;
}

SupportDirectoryMigration::Outcome SupportDirectoryMigration::migrate(const std::string& from,
                                                                      const std::string& to) {
    std::error_code error;
    // A dangling link still occupies the name, so existence is asked of the entry, not its target.
    if (!fs::exists(fs::symlink_status(from, error)))
        return {};
    if (fs::exists(fs::symlink_status(to, error)))
        return {Kind::destinationExists, {}};
    fs::path parent = fs::path(to).parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent, error);
        if (error)
            return {Kind::failed, error.message()};
    }
    fs::rename(from, to, error);
    if (error)
        return {Kind::failed, error.message()};
    return {Kind::moved, {}};
}

} // namespace quorvel
