#pragma once

#include <string>

namespace quorvel {

// The agent was once called Pellamy and kept its files in a folder of that name beside today's; the first
// start under the new name moves that folder over, before the configuration is read.
class SupportDirectoryMigration {
public:
    static constexpr const char* previousFolderName = "Pellamy";

    struct Outcome {
        enum class Kind { nothingToMove, destinationExists, moved, failed };
        Kind kind = Kind::nothingToMove;
        std::string message; // the system's description, when failed

        bool operator==(const Outcome&) const = default;
    };

    // Nothing when QUORVEL_SUPPORT_DIR overrides the location; otherwise moves the old folder beside the
    // support directory to it and logs a move or a failure.
    static Outcome run();
    static Outcome run(const std::string& supportDirectory, bool overridden);
    // The move itself: never merges into an existing destination.
    static Outcome migrate(const std::string& from, const std::string& to);
};

} // namespace quorvel
