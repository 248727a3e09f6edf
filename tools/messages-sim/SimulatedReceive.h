#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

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
};

} // namespace quorvel::sim
