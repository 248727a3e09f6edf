#pragma once

#include "base/JSONCoding.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// The conversations pinned in Messages, or why none could be found.
struct PinnedChats {
    bool available = false;
    std::vector<std::string> chatGuids{};
    std::optional<std::string> detail{};

    Json toJSON() const;
    bool operator==(const PinnedChats&) const = default;
};

// Reads the pin file of Messages without relying on its undocumented layout: every text in it that looks
// like a conversation reference is matched against the conversations the database knows.
namespace MessagesPins {

inline constexpr const char* pinFile = "/Library/Preferences/com.apple.messages.pinning.plist";

inline constexpr const char* noFileText =
    "Messages has no pin file on this Mac, which usually means nothing has ever been pinned here.";
inline constexpr const char* unreadableText =
    "Messages' pin file could not be read. The agent needs Full Disk Access to see it.";
inline constexpr const char* unknownFormatText =
    "Messages' pin file is not in a format this agent understands.";
inline constexpr const char* nothingMatchedText =
    "Messages' pin file was read, but nothing in it matched a conversation on this Mac. Either nothing is "
    "pinned, or Apple has changed how pins are stored.";

inline constexpr size_t minimumRunLength = 5;

// (chat guid, chat identifier) of a conversation, in the conversation list's order.
using KnownChat = std::pair<std::string, std::string>;

PinnedChats read(const std::string& path, const std::vector<KnownChat>& knownChats);
// Asks for the conversations only once there is a pin file to match them against: listing them all takes
// seconds on a large database, and most Macs have no pin file.
PinnedChats read(const std::string& path, const std::function<std::vector<KnownChat>()>& knownChats);
// The candidates of a property list's bytes; none when they are no property list.
std::optional<std::vector<std::string>> collect(std::span<const uint8_t> propertyList);
std::vector<std::string> printableRuns(std::span<const uint8_t> bytes, size_t minimumLength);
bool looksLikeChatReference(std::string_view text);
PinnedChats resolve(const std::vector<std::string>& candidates, const std::vector<KnownChat>& knownChats);

} // namespace MessagesPins

} // namespace quorvel
