#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Conversions kept on disk (pictures, sound, video made by the decoders), so that a file converted once is
// not converted again for the next view or the next client. Bounded in bytes, least recently used out
// first; each entry is written atomically (content, then what describes it) and named by what it was made
// from: the file's path, size and modification time, the format and the size asked. An entry of a file
// that has changed since is removed when that file is asked for. A disk too full to keep an entry only
// means it is not kept.
class ConversionCache {
public:
    struct Options {
        std::string directory;
        uint64_t maxBytes = uint64_t{512} << 20;
        // Room left to everything else on the disk: an entry that would leave less is not kept.
        uint64_t keepFree = uint64_t{256} << 20;
    };

    struct Key {
        std::string path;
        uint64_t size = 0;
        int64_t modifiedNanoseconds = 0;
        std::string format;
        int64_t asked = 0;
    };

    struct Entry {
        // The content, to serve as it is (byte ranges included).
        std::string file;
        std::string mimeType;
        uint64_t bytes = 0;
        // The same for every client, as long as the entry's source is unchanged.
        std::string etag;
        // What the conversion said beside its bytes (the length of a sound, in seconds).
        std::optional<double> durationSeconds;
    };

    explicit ConversionCache(Options options);
    ConversionCache(const ConversionCache&) = delete;
    ConversionCache& operator=(const ConversionCache&) = delete;

    // The entry made from exactly this, when one is kept; entries of an older version of the same file go.
    std::optional<Entry> find(const Key& key);
    // Keeps `bytes` as the conversion of `key`; the entry, or nothing when it could not be kept.
    std::optional<Entry> store(const Key& key, std::string_view bytes, const std::string& mimeType,
                               std::optional<double> durationSeconds = std::nullopt);

    // The tag of a conversion, whether kept or not.
    static std::string etagOf(const Key& key);
    uint64_t bytesKept() const;

private:
    struct Kept {
        std::string name;
        std::string path;
        uint64_t size = 0;
        int64_t modifiedNanoseconds = 0;
        std::string mimeType;
        uint64_t bytes = 0;
        std::optional<double> durationSeconds;
        std::list<std::string>::iterator use;
    };
    static std::string nameOf(const Key& key);
    void load();
    void forget(const std::string& name);
    void makeRoom();
    Entry entryOf(const Kept& kept) const;
    void noteFailure(const std::string& sentence);

    const Options m_options;
    mutable std::mutex m_mutex;
    std::map<std::string, Kept> m_kept;
    // Names, most recently used first.
    std::list<std::string> m_uses;
    uint64_t m_bytes = 0;
    std::atomic<bool> m_failureLogged{false};
};

} // namespace quorvel
