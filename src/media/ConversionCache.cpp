/*
 * Keeps finished conversions on disk, each as a content file and a JSON description that share a
 * name hashed from the key, with an index of them in memory. The constructor rebuilds the index
 * from the directory, find answers from it, and store writes the files before it adds the entry.
 * m_kept, m_uses and m_bytes describe the same set of entries and must change together under
 * m_mutex. m_uses runs from the most to the least recently used, and makeRoom drops entries from
 * its back once m_bytes exceeds maxBytes.
 */
#include "media/ConversionCache.h"

#include "base/Encoding.h"
#include "base/JSONCoding.h"
#include "base/Log.h"
#include "platform/Files.h"

#include <filesystem>

namespace quorvel {

namespace {

namespace fs = std::filesystem;

constexpr const char* contentSuffix = ".bin";
constexpr const char* descriptionSuffix = ".json";

std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

} // namespace

ConversionCache::ConversionCache(Options options) : m_options(std::move(options)) {
    load();
}

// Every field of the key goes into the hash, so a changed size, time, format or asked value leads
// to another name. A path "/a.mov" of size 10, modified at 5, with format "mp4" and asked 0, is
// hashed as "6:/a.mov|10|5|3:mp4|0". The first 40 hex digits become the file name.
std::string ConversionCache::nameOf(const Key& key) {
    // Lengths first, so that no two keys spell the same text.
    std::string text = std::to_string(key.path.size()) + ":" + key.path + "|" + std::to_string(key.size) +
                       "|" + std::to_string(key.modifiedNanoseconds) + "|" +
                       std::to_string(key.format.size()) + ":" + key.format + "|" + std::to_string(key.asked);
    return Encoding::sha256Hex(bytesOf(text)).substr(0, 40);
}

// Needs no stored entry, and gives the same tag that entryOf derives from the kept name, so the
// two must cut the name at the same length.
std::string ConversionCache::etagOf(const Key& key) {
    return "\"c" + nameOf(key).substr(0, 24) + "\"";
}

uint64_t ConversionCache::bytesKept() const {
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

// Runs from the constructor, before another thread can use the cache, so the index is filled
// without the lock. A missing directory means an empty cache; store creates it later.
void ConversionCache::load() {
    std::error_code error;
    if (!fs::is_directory(m_options.directory, error))
        return;
    struct Found {
        Kept kept;
        fs::file_time_type used;
    };
    std::vector<Found> found;
    // Collected here and removed after the loop, so that the directory does not change while it is
    // being iterated.
    std::vector<fs::path> strays;
    for (const auto& item : fs::directory_iterator(m_options.directory, error)) {
        fs::path path = item.path();
        std::string name = path.stem().string();
        if (path.extension() == contentSuffix) {
            // store writes the content before its description, so a crash between the two leaves a
            // content alone. A content that has a description is judged when the loop reaches that
            // description.
            if (!fs::exists(fs::path(m_options.directory) / (name + descriptionSuffix), error))
                strays.push_back(path);
            continue;
        }
        if (path.extension() != descriptionSuffix) {
            strays.push_back(path); // a temporary file a crash left behind
            continue;
        }
        auto text = platform::readFile(path.string());
        fs::path content = fs::path(m_options.directory) / (name + contentSuffix);
        std::error_code sized;
        uint64_t bytes = fs::file_size(content, sized);
        Json description;
        // Text that does not decode leaves the description without an object, and the check below
        // then discards the pair.
        try {
            description = text ? JSONCoding::decode(*text) : Json();
        } catch (const std::exception&) {
        }
        // A content cut short (a crash before the disk had it all) is no entry.
        if (!text || sized || !description.is_object() || !description.contains("path") ||
            description.value("bytes", uint64_t{0}) != bytes) {
            strays.push_back(path);
            strays.push_back(content);
            continue;
        }
        Found entry;
        entry.kept.name = name;
        entry.kept.path = description.value("path", "");
        entry.kept.size = description.value("size", uint64_t{0});
        entry.kept.modifiedNanoseconds = description.value("modified", int64_t{0});
        entry.kept.mimeType = description.value("type", "");
        entry.kept.bytes = bytes;
        if (description.contains("duration") && description["duration"].is_number())
            entry.kept.durationSeconds = description["duration"].get<double>();
        entry.used = fs::last_write_time(content, sized);
        found.push_back(std::move(entry));
    }
    for (const auto& stray : strays)
        fs::remove(stray, error);
    // Most recently used first: a hit touches the content's modification time.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.used > b.used; });
    // Appending in sorted order puts the newest entry at the front of m_uses. The iterator saved
    // in use lets an entry be moved or erased later without a search of the list.
    for (auto& entry : found) {
        m_uses.push_back(entry.kept.name);
        entry.kept.use = std::prev(m_uses.end());
        m_bytes += entry.kept.bytes;
        std::string name = entry.kept.name;
        m_kept.emplace(std::move(name), std::move(entry.kept));
    }
    std::lock_guard lock(m_mutex);
    // The limit may be lower than when these files were written, so the surplus goes now and not
    // at the next store.
    makeRoom();
}

ConversionCache::Entry ConversionCache::entryOf(const Kept& kept) const {
    Entry entry;
    entry.file = (fs::path(m_options.directory) / (kept.name + contentSuffix)).string();
    entry.mimeType = kept.mimeType;
    entry.bytes = kept.bytes;
    entry.etag = "\"c" + kept.name.substr(0, 24) + "\"";
    entry.durationSeconds = kept.durationSeconds;
    return entry;
}

// The caller holds m_mutex. An unknown name is ignored, which lets store call this for a key that
// was never kept. makeRoom passes a reference to the string inside m_uses, so name must not be
// read after the erase from that list; the last step uses the iterator instead.
void ConversionCache::forget(const std::string& name) {
    auto it = m_kept.find(name);
    if (it == m_kept.end())
        return;
    std::error_code error;
    fs::remove(fs::path(m_options.directory) / (name + descriptionSuffix), error);
    fs::remove(fs::path(m_options.directory) / (name + contentSuffix), error);
    m_bytes -= it->second.bytes;
    m_uses.erase(it->second.use);
    m_kept.erase(it);
}

// The caller holds m_mutex. With a limit of 100 and entries of 30, 40 and 50 from newest to
// oldest, the sum of 120 drops the 50 and stops at 70.
void ConversionCache::makeRoom() {
    while (m_bytes > m_options.maxBytes && !m_uses.empty())
        forget(m_uses.back());
}

std::optional<ConversionCache::Entry> ConversionCache::find(const Key& key) {
    std::string name = nameOf(key);
    Entry entry;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_kept.find(name);
        if (it == m_kept.end()) {
            // Whatever was made from another version of this file is of no use any more.
            std::vector<std::string> stale;
            // Names are gathered first because forget erases from m_kept, which would invalidate
            // the iterator of this loop. Conversions of the same version in another format stay.
            for (const auto& [other, kept] : m_kept)
                if (kept.path == key.path &&
                    (kept.size != key.size || kept.modifiedNanoseconds != key.modifiedNanoseconds))
                    stale.push_back(other);
            for (const auto& other : stale)
                forget(other);
            return std::nullopt;
        }
        // Moves the node to the front without copying it, so the iterator stored in the entry
        // stays valid.
        m_uses.splice(m_uses.begin(), m_uses, it->second.use);
        entry = entryOf(it->second);
    }
    // The disk is asked outside the lock. The modification time says when the entry was last used, for
    // the order after a restart.
    std::error_code error;
    // Doubles as the check that the content still exists: touching a missing file fails, and the
    // entry is then dropped and reported as a miss.
    fs::last_write_time(entry.file, fs::file_time_type::clock::now(), error);
    if (error) {
        std::lock_guard lock(m_mutex);
        forget(name); // removed from outside
        return std::nullopt;
    }
    return entry;
}

void ConversionCache::noteFailure(const std::string& sentence) {
    // exchange returns the previous value, so of several threads failing at once just one logs.
    // Later failures stay silent even when their reason differs.
    if (m_failureLogged.exchange(true))
        return;
    Log::write("conversions are not kept: %@ (logged once)", {sentence});
}

std::optional<ConversionCache::Entry> ConversionCache::store(const Key& key, std::string_view bytes,
                                                             const std::string& mimeType,
                                                             std::optional<double> durationSeconds) {
    // Refused before anything is touched: such an entry would push out all the others and then
    // itself.
    if (bytes.size() > m_options.maxBytes)
        return std::nullopt;
    std::string name = nameOf(key);
    {
        std::lock_guard lock(m_mutex);
        // Removes the old pair before the new content is written, so an old description cannot end
        // up beside it. If a later step fails, the key therefore has no entry, not its former one.
        forget(name);
    }
    // Written without the lock: a write that waits for the disk must not hold up the answers of what is
    // kept already.
    if (auto made = platform::createDirectories(m_options.directory, 0700); !made) {
        noteFailure(made.error().description());
        return std::nullopt;
    }
    auto room = platform::availableSpace(m_options.directory);
    // The reserve must remain after the write: 30 bytes with a keepFree of 100 need 130 available.
    // Space that cannot be determined counts as too little.
    if (!room || *room < bytes.size() + m_options.keepFree) {
        noteFailure("the disk of " + m_options.directory + " is too full");
        return std::nullopt;
    }
    fs::path base = fs::path(m_options.directory) / name;
    // load reads this back after a restart and compares "bytes" with the content's real size, so
    // the names here and there must match. "format" and "asked" are not read back, being already
    // part of the hashed name.
    Json value = {{"path", key.path},     {"size", key.size},   {"modified", key.modifiedNanoseconds},
                  {"format", key.format}, {"asked", key.asked}, {"type", mimeType},
                  {"bytes", bytes.size()}};
    if (durationSeconds)
        value["duration"] = *durationSeconds;
    if (auto written = platform::writeFileAtomically(base.string() + contentSuffix, bytes, 0600); !written) {
        noteFailure(written.error().description());
        return std::nullopt;
    }
    if (auto written =
            platform::writeFileAtomically(base.string() + descriptionSuffix, JSONCoding::encode(value), 0600);
        !written) {
        std::error_code error;
        // Without its description the content could not be indexed, and would take up space until
        // the next load removed it.
        fs::remove(base.string() + contentSuffix, error);
        noteFailure(written.error().description());
        return std::nullopt;
    }
    std::lock_guard lock(m_mutex);
    auto existing = m_kept.find(name);
    // forget would be wrong here, as it would delete the files just written. Taking the old bytes
    // off first keeps a 30-byte result from counting as 60.
    if (existing != m_kept.end()) {
        // Made twice at once: the same bytes, kept once.
        m_bytes -= existing->second.bytes;
        m_uses.erase(existing->second.use);
        m_kept.erase(existing);
    }
    m_uses.push_front(name);
    // Takes m_uses.begin() as the entry's place, so the name must already have been pushed to the
    // front.
    Kept kept{name,     key.path,     key.size,        key.modifiedNanoseconds,
              mimeType, bytes.size(), durationSeconds, m_uses.begin()};
    m_bytes += kept.bytes;
    m_kept.insert_or_assign(name, std::move(kept));
    // The new entry is at the front and fits the limit by itself, so older ones go first and it
    // remains.
    makeRoom();
    auto it = m_kept.find(name);
    if (it == m_kept.end())
        return std::nullopt;
    return entryOf(it->second);
}

} // namespace quorvel
