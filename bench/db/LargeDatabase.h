#pragma once

#include <cstdint>
#include <string>

namespace quorvel::bench {

// A Messages database of a million messages in 5,000 conversations (a quarter of them groups), 2 % of
// the messages with an attachment, dates over ten years, with the indexes of the real schema.
struct LargeDatabase {
    static constexpr int conversations = 5000;
    static constexpr int messages = 1000000;

    std::string home;
    std::string path;
    // Conversations to page through: the one with the most messages and one of typical size.
    std::string busiestGuid;
    std::string typicalGuid;
    int64_t newestMessageId = 0;

    // Builds the file under `folder` the first time (a few minutes) and reuses it afterwards.
    static LargeDatabase ensure(const std::string& folder);
};

} // namespace quorvel::bench
