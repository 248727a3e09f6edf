#pragma once

#include "base/Result.h"

#include <string>

namespace quorvel {

// The agent was once called Pellamy and kept its files in a folder of that name beside today's; the first
// start under the new name moves that folder over, before the configuration is read.
class SupportDirectoryMigration {
public:
    static constexpr const char* previousFolderName = "Pellamy";

    enum class Outcome { nothingToMove, destinationExists, moved };

    // Nothing when QUORVEL_SUPPORT_DIR overrides the location; otherwise moves the old folder beside the
    // support directory to it and logs a move or a failure.
    static Result<Outcome> run();
    static Result<Outcome> run(const std::string& supportDirectory, bool overridden);
    // The move itself: never merges into an existing destination. A move that fails is a storage error
    // with the system's code, and leaves the old folder where it was.
    static Result<Outcome> migrate(const std::string& from, const std::string& to);
};

} // namespace quorvel
