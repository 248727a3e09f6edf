#include "messages/PicturePreparation.h"

#include "media/MediaConversions.h"
#include "messages/AttachmentFormats.h"
#include "messages/ChatDatabase.h"

#include <algorithm>

namespace quorvel {

PicturePreparation::PicturePreparation(ChatDatabase& database, MediaConversions& conversions,
                                       std::string homeDirectory, Options options)
    : m_database(database), m_conversions(conversions), m_home(std::move(homeDirectory)),
      m_options(std::move(options)), m_queues(std::max<size_t>(1, m_options.sizes.size())) {
    m_worker = std::thread([this] { run(); });
}

PicturePreparation::PicturePreparation(ChatDatabase& database, MediaConversions& conversions,
                                       std::string homeDirectory)
    : PicturePreparation(database, conversions, std::move(homeDirectory), Options{}) {}

PicturePreparation::~PicturePreparation() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        for (auto& queue : m_queues)
            queue.clear();
    }
    m_changed.notify_all();
    m_worker.join();
}

void PicturePreparation::messageArrived(const Message& message) {
    bool added = false;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& attachment : message.attachments) {
            if (attachment.mimeType.value_or("").rfind("image/", 0) != 0 ||
                m_queues[0].size() >= m_options.queueLimit)
                continue;
            if (attachment.isSticker) {
                m_queues[0].push_back({attachment.id, m_options.stickerSize});
            } else {
                for (size_t i = 0; i < m_options.sizes.size(); ++i)
                    m_queues[i].push_back({attachment.id, m_options.sizes[i]});
            }
            added = true;
        }
    }
    if (added)
        m_changed.notify_all();
}

void PicturePreparation::waitUntilDone() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_stopping || (!hasWork() && !m_busy); });
}

uint64_t PicturePreparation::prepared() const {
    std::lock_guard lock(m_mutex);
    return m_prepared;
}

bool PicturePreparation::hasWork() const {
    return std::any_of(m_queues.begin(), m_queues.end(), [](const auto& queue) { return !queue.empty(); });
}

void PicturePreparation::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return m_stopping || hasWork(); });
        if (m_stopping)
            return;
        auto& queue =
            *std::find_if(m_queues.begin(), m_queues.end(), [](const auto& q) { return !q.empty(); });
        Job job = queue.front();
        queue.pop_front();
        m_busy = true;
        lock.unlock();
        bool made = prepare(job);
        lock.lock();
        m_busy = false;
        if (made)
            ++m_prepared;
        m_changed.notify_all();
    }
}

bool PicturePreparation::prepare(const Job& job) {
    auto file = m_database.attachmentFile(job.attachmentId, m_home);
    if (!file || !*file)
        return false; // not on disk yet, or not readable: the request that asks will say
    // The same rule as the request's: a small picture that is served as it is needs nothing; one that is
    // too large, or not a picture the decoders read, is answered from the decoders' memory at any size.
    auto made = AttachmentFormats::pictureAsJPEG(
        m_conversions, **file, job.size, ImageTranscoder::Requester{.client = "", .background = true});
    return made && *made;
}

} // namespace quorvel
