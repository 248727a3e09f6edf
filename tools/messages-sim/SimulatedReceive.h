#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::sim {

// A message that arrives in a conversation, recorded as Messages records one it receives: not from me,
// unread, from the conversation's one other person (in a group, its first participant), joined to the
// conversation, in one transaction of the database under `home`. Returns the message's row id.
class SimulatedReceive {
public:
    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    static int64_t perform(const std::string& home, const std::string& chatGuid, const std::string& text,
                           std::chrono::sys_seconds now);

    // What a test may vary: several messages in the one transaction (their texts numbered "TEXT 1" …), a
    // date other than now (a message that Messages files late), a reply to a message by its guid, a file
    // attached to each message (copied where Messages keeps attachments, with its attachment row).
    struct Options {
        int count = 1;
        std::optional<std::chrono::sys_seconds> date{};
        std::optional<std::string> replyTo{};
        std::optional<std::string> file{};
    };
    // The messages' row ids, in order.
    static std::vector<int64_t> perform(const std::string& home, const std::string& chatGuid,
                                        const std::string& text, std::chrono::sys_seconds now,
                                        const Options& options);
};

} // namespace quorvel::sim
