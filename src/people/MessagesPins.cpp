/*
 * Turns the bytes of a property list into the guids of known conversations, or a reason why there
 * are none. The read functions check the file, collect gathers every text, key and printable
 * stretch of binary data that passes looksLikeChatReference, and resolve keeps those that match a
 * known chat. The filter may let in too much, because only an exact match apart from ASCII case
 * counts in the end. Each early exit goes through unavailable with its own text.
 */
#include "people/MessagesPins.h"

#include "archive/PropertyList.h"
#include "base/Text.h"
#include "base/UTF8.h"
#include "people/HandleKey.h"
#include "platform/Files.h"

#include <algorithm>
#include <filesystem>
#include <unordered_map>

namespace quorvel {

Json PinnedChats::toJSON() const {
    return JSONObject(3).set("available", available).set("chatGuids", chatGuids).set("detail", detail).json();
}

namespace MessagesPins {

namespace {

size_t characterCount(std::string_view text) {
    std::span<const uint8_t> bytes{reinterpret_cast<const uint8_t*>(text.data()), text.size()};
    size_t count = 0;
    // Steps by the size of each decoded character, so the limits in looksLikeChatReference count
    // characters, not bytes.
    for (size_t i = 0; i < bytes.size(); i += UTF8::decodeAt(bytes, i).size)
        ++count;
    return count;
}

PinnedChats unavailable(const char* detail) {
    return {.available = false, .chatGuids = {}, .detail = std::string(detail)};
}

} // namespace

bool looksLikeChatReference(std::string_view text) {
    size_t length = characterCount(text);
    // At least five characters also means that something follows the "chat" or "+" prefix tested
    // below.
    if (length < 5 || length > 256)
        return false;
    if (text.find(";-;") != std::string_view::npos || text.find(";+;") != std::string_view::npos)
        return true;
    if (text.starts_with("chat") && HandleKey::allNumeric(text.substr(4)))
        return true;
    if (text.starts_with("+") && HandleKey::allNumeric(text.substr(1)))
        return true;
    return text.find('@') != std::string_view::npos && text.find(' ') == std::string_view::npos;
}

std::vector<std::string> printableRuns(std::span<const uint8_t> bytes, size_t minimumLength) {
    std::vector<std::string> runs;
    size_t start = 0;
    // Runs one step past the end, where nothing counts as printable, so a run touching the last
    // byte is still closed. With a minimum of 5, "ab", a zero byte and "hello" give lengths 2 and
    // 5, and only "hello" is kept.
    for (size_t i = 0; i <= bytes.size(); ++i) {
        bool printable = i < bytes.size() && bytes[i] >= 0x20 && bytes[i] <= 0x7E;
        if (printable)
            continue;
        if (i - start >= minimumLength)
            runs.emplace_back(reinterpret_cast<const char*>(bytes.data() + start), i - start);
        start = i + 1;
    }
    return runs;
}

// Candidates keep the order of the walk and may repeat; resolve drops the repeats. An empty list
// still means a readable property list, unlike nullopt.
std::optional<std::vector<std::string>> collect(std::span<const uint8_t> propertyList) {
    std::vector<std::string> candidates;
    auto take = [&](std::string_view text) {
        if (looksLikeChatReference(text))
            candidates.emplace_back(text);
    };
    PropertyList::Visitor visitor;
    visitor.text = take;
    visitor.key = take;
    visitor.data = [&](std::span<const uint8_t> data) {
        for (auto& run : printableRuns(data, minimumRunLength))
            if (looksLikeChatReference(run))
                candidates.push_back(std::move(run));
    };
    if (!PropertyList::walk(propertyList, visitor))
        return std::nullopt;
    return candidates;
}

// The maps point at the guids inside knownChats, so the vector must stay unchanged until the
// matches are copied out.
PinnedChats resolve(const std::vector<std::string>& candidates, const std::vector<KnownChat>& knownChats) {
    std::unordered_map<std::string, const std::string*> byGuid;
    std::unordered_map<std::string, const std::string*> byIdentifier;
    for (const auto& [guid, identifier] : knownChats) {
        byGuid.insert_or_assign(Text::asciiLowercased(guid), &guid);
        // When chats share an identifier, the first in the list wins.
        byIdentifier.try_emplace(Text::asciiLowercased(identifier), &guid);
    }
    PinnedChats result;
    for (const auto& candidate : candidates) {
        std::string key = Text::asciiLowercased(candidate);
        const std::string* found = nullptr;
        if (auto it = byGuid.find(key); it != byGuid.end())
            found = it->second;
        else if (auto at = byIdentifier.find(key); at != byIdentifier.end())
            found = at->second;
        if (!found)
            continue;
        // One chat can be named by both guid and identifier; it is listed once, at its first
        // match.
        if (std::find(result.chatGuids.begin(), result.chatGuids.end(), *found) == result.chatGuids.end())
            result.chatGuids.push_back(*found);
    }
    if (result.chatGuids.empty())
        return unavailable(nothingMatchedText);
    result.available = true;
    return result;
}

PinnedChats read(const std::string& path, const std::vector<KnownChat>& knownChats) {
    return read(path, [&] { return knownChats; });
}

PinnedChats read(const std::string& path, const std::function<std::vector<KnownChat>()>& knownChats) {
    std::error_code error;
    // Looks at the link itself, so a dangling symbolic link counts as present and is reported as
    // unreadable below, not as a missing file.
    auto status = std::filesystem::symlink_status(path, error);
    if (error || !std::filesystem::exists(status))
        return unavailable(noFileText);
    if (!std::filesystem::is_regular_file(path, error))
        return unavailable(unreadableText);
    auto bytes = platform::readFile(path);
    if (!bytes)
        return unavailable(unreadableText);
    std::span<const uint8_t> data{reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()};
    auto candidates = collect(data);
    if (!candidates)
        return unavailable(unknownFormatText);
    return resolve(*candidates, knownChats());
}

} // namespace MessagesPins

} // namespace quorvel
