#pragma once

#include "base/Result.h"
#include "base/SerialQueue.h"
#include "sending/ReadMark.h"
#include "sending/ReadMarkBatch.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quorvel {

// The clients' shared reading positions, one per conversation, kept in read-marks.json. Marks only move
// forward; they never touch the Messages database.
class ReadMarks {
public:
    static constexpr const char* fileName = "read-marks.json";
    static constexpr size_t maxMarks = 2000;

    // Nothing is read until the first operation.
    explicit ReadMarks(std::string supportDirectory);
    ReadMarks(const ReadMarks&) = delete;
    ReadMarks& operator=(const ReadMarks&) = delete;

    std::string filePath() const { return m_supportDirectory + "/" + fileName; }

    // Newest first.
    std::vector<ReadMark> all();
    // Chat guid to the position read up to.
    std::map<std::string, int64_t> lookup();
    // The marks this call created or advanced, in the order of the batch's items; a storage error, with
    // the marks as they were, when they cannot be written.
    Result<std::vector<ReadMark>> record(const ReadMarkBatch& batch, Date now);

private:
    struct Entry {
        ReadMark mark;
        // Recording order: among marks accepted in the same second, the later one counts as newer.
        uint64_t sequence = 0;
    };
    void loadIfNeeded();
    std::vector<const Entry*> newestFirst() const;
    void trim();
    Result<void> persist();

    SerialQueue m_queue{"relay.readmarks"};
    std::string m_supportDirectory;
    std::map<std::string, Entry> m_marks;
    uint64_t m_nextSequence = 1;
    bool m_loaded = false;
};

} // namespace quorvel
