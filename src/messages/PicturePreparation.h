#pragma once

#include "messages/Message.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {

class ChatDatabase;
class MediaConversions;

// Converts the pictures of messages as they arrive, at the sizes the web client asks for, so that opening
// the conversation finds them kept. One picture at a time, as the decoders' background work (only a
// decoder no client's request may have); what cannot be made is left for the request that asks.
class PicturePreparation {
public:
    struct Options {
        // The longest sides the web client asks for: a picture in the conversation first (every picture of
        // what arrived at this size before any at the next), then full size.
        std::vector<int64_t> sizes{1024, 2048};
        // A sticker's.
        int64_t stickerSize = 256;
        // Pictures waiting beyond this are not prepared (a burst of thousands is the history, not news).
        size_t queueLimit = 500;
    };

    PicturePreparation(ChatDatabase& database, MediaConversions& conversions, std::string homeDirectory,
                       Options options);
    PicturePreparation(ChatDatabase& database, MediaConversions& conversions, std::string homeDirectory);
    ~PicturePreparation();
    PicturePreparation(const PicturePreparation&) = delete;
    PicturePreparation& operator=(const PicturePreparation&) = delete;

    // A message new to the clients; never waits (the watcher calls it on its queue).
    void messageArrived(const Message& message);
    // Returns once every picture handed over so far has been prepared (or given up).
    void waitUntilDone();
    // Pictures prepared so far, for the benchmarks.
    uint64_t prepared() const;

private:
    struct Job {
        int64_t attachmentId = 0;
        int64_t size = 0;
    };
    void run();
    bool prepare(const Job& job);
    bool hasWork() const;

    ChatDatabase& m_database;
    MediaConversions& m_conversions;
    const std::string m_home;
    const Options m_options;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    // One queue per size, in the order of the sizes: the first that has a job gives the next.
    std::vector<std::deque<Job>> m_queues;
    bool m_busy = false;
    bool m_stopping = false;
    uint64_t m_prepared = 0;
    std::thread m_worker;
};

} // namespace quorvel
