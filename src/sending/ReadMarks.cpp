/*
 * Holds one mark per conversation in a map and mirrors the map to a JSON file. The public
 * operations run on the serial queue and load the file on first use; the private helpers expect to
 * be called from there. record() changes the map first, trims it, writes the whole file and puts
 * the old map back if the write fails. Sequence numbers are not stored but derived again from the
 * order in the file.
 */
#include "sending/ReadMarks.h"

#include "base/Log.h"
#include "platform/Files.h"

#include <algorithm>

namespace quorvel {

ReadMarks::ReadMarks(std::string supportDirectory) : m_supportDirectory(std::move(supportDirectory)) {}

void ReadMarks::loadIfNeeded() {
    if (m_loaded)
        return;
    // Once per process, also when the file turns out to be unusable: the next change overwrites it.
    m_loaded = true;
    auto text = platform::readFile(filePath());
    if (!text)
        return;
    // Collected aside first, so that an entry that fails to decode leaves m_marks empty and not
    // half filled.
    std::vector<ReadMark> loaded;
    try {
        Json list = JSONCoding::decode(*text);
        if (!list.is_array())
            return;
        for (const Json& item : list)
            loaded.push_back(ReadMark::fromJSON(item));
    } catch (const JSONCoding::DecodingError&) {
        return;
    }
    // The file lists the newest first; sequences keep that order among equal dates.
    uint64_t sequence = loaded.size();
    // Three marks get the sequences 3, 2 and 1 from the top. A conversation listed twice keeps the
    // higher position, and on a tie the entry listed first.
    for (auto& mark : loaded) {
        auto it = m_marks.find(mark.chatGuid);
        if (it == m_marks.end()) {
            // The key is copied out before the mark is moved into the entry in the same call.
            std::string guid = mark.chatGuid;
            m_marks.emplace(std::move(guid), Entry{std::move(mark), sequence});
        } else if (mark.readToId > it->second.mark.readToId) {
            it->second = Entry{std::move(mark), sequence};
        }
        --sequence;
    }
    // Above every loaded sequence, so a new mark with an equal date sorts as the newer one.
    m_nextSequence = loaded.size() + 1;
}

// The pointers lead into m_marks and must be used up before entries are erased or the map is
// replaced.
std::vector<const ReadMarks::Entry*> ReadMarks::newestFirst() const {
    std::vector<const Entry*> entries;
    entries.reserve(m_marks.size());
    for (const auto& [guid, entry] : m_marks)
        entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) {
        if (a->mark.at != b->mark.at)
            return a->mark.at > b->mark.at;
        return a->sequence > b->sequence;
    });
    return entries;
}

std::vector<ReadMark> ReadMarks::all() {
    return m_queue.sync([&] {
        loadIfNeeded();
        std::vector<ReadMark> out;
        for (const Entry* entry : newestFirst())
            out.push_back(entry->mark);
        return out;
    });
}

std::map<std::string, int64_t> ReadMarks::lookup() {
    return m_queue.sync([&] {
        loadIfNeeded();
        std::map<std::string, int64_t> out;
        for (const auto& [guid, entry] : m_marks)
            out.emplace(guid, entry.mark.readToId);
        return out;
    });
}

Result<std::vector<ReadMark>> ReadMarks::record(const ReadMarkBatch& batch, Date now) {
    return m_queue.sync([&]() -> Result<std::vector<ReadMark>> {
        loadIfNeeded();
        // A mark acknowledged must survive a restart: a change that cannot be written is not kept either.
        auto before = m_marks;
        uint64_t nextSequence = m_nextSequence;
        std::vector<ReadMark> changed;
        for (const auto& item : batch.items) {
            if (item.chatGuid.empty() || item.readToId <= 0)
                continue;
            auto it = m_marks.find(item.chatGuid);
            // An equal position is no change either: with a mark at 120, reports of 100 and 120
            // are skipped and keep the old date and client, while 121 advances it.
            if (it != m_marks.end() && it->second.mark.readToId >= item.readToId)
                continue;
            ReadMark mark{item.chatGuid, item.readToId, now, batch.clientId};
            m_marks[item.chatGuid] = Entry{mark, m_nextSequence++};
            changed.push_back(std::move(mark));
        }
        // A report that advances nothing does not write the file.
        if (changed.empty())
            return changed;
        trim();
        if (auto written = persist(); !written) {
            m_marks = std::move(before);
            m_nextSequence = nextSequence;
            return written.error();
        }
        // A mark the trim dropped at once (the clock went back behind 2000 newer marks) was not kept.
        std::erase_if(changed, [&](const ReadMark& mark) { return !m_marks.contains(mark.chatGuid); });
        return changed;
    });
}

void ReadMarks::trim() {
    if (m_marks.size() <= maxMarks)
        return;
    // Keeps the maxMarks newest entries. They are copied into a new map before the old one goes,
    // since the pointers refer to the old one.
    auto entries = newestFirst();
    std::map<std::string, Entry> kept;
    for (size_t i = 0; i < maxMarks; ++i)
        kept.emplace(entries[i]->mark.chatGuid, *entries[i]);
    m_marks = std::move(kept);
}

// Writes newest first, the order from which loadIfNeeded derives the sequences. Mode 0600 leaves
// the file to its owner alone.
Result<void> ReadMarks::persist() {
    Json list = Json::array();
    for (const Entry* entry : newestFirst())
        list.push_back(entry->mark.toJSON());
    auto written = platform::writeFileAtomically(filePath(), JSONCoding::encode(list), 0600);
    if (written)
        return {};
    const std::error_code code = written.error().code();
    Log::write("could not write %@: %@", {filePath(), code.message()});
    return Error(Error::Kind::storage,
                 "the read marks could not be stored in " + filePath() + ": " + code.message(), code);
}

} // namespace quorvel
