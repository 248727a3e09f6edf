#include "messages/PicturePreparation.h"

#include "media/MediaConversions.h"
#include "messages/AttachmentFormats.h"
#include "messages/ChatDatabase.h"

namespace quorvel {

PicturePreparation::PicturePreparation(ChatDatabase& database, MediaConversions& conversions,
                                       std::string homeDirectory, Options options)
    : m_database(database), m_conversions(conversions), m_home(std::move(homeDirectory)),
      m_options(std::move(options)) {
    m_worker = std::thread([this] { run(); });
}

PicturePreparation::PicturePreparation(ChatDatabase& database, MediaConversions& conversions,
                                       std::string homeDirectory)
    : PicturePreparation(database, conversions, std::move(homeDirectory), Options{}) {}

PicturePreparation::~PicturePreparation() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_queue.clear();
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
                m_queue.size() >= m_options.queueLimit)
                continue;
            m_queue.push_back({attachment.id, attachment.isSticker});
            added = true;
        }
    }
    if (added)
        m_changed.notify_all();
}

void PicturePreparation::waitUntilDone() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_stopping || (m_queue.empty() && !m_busy); });
}

uint64_t PicturePreparation::prepared() const {
    std::lock_guard lock(m_mutex);
    return m_prepared;
}

void PicturePreparation::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
        if (m_stopping)
            return;
        Job job = m_queue.front();
        m_queue.pop_front();
        m_busy = true;
        lock.unlock();
        prepare(job);
        lock.lock();
        m_busy = false;
        m_changed.notify_all();
    }
}

void PicturePreparation::prepare(const Job& job) {
    auto file = m_database.attachmentFile(job.attachmentId, m_home);
    if (!file || !*file)
        return; // not on disk yet, or not readable: the request that asks will say
    const ImageTranscoder::Requester background{.client = "", .background = true};
    std::vector<int64_t> sizes = job.sticker ? std::vector<int64_t>{m_options.stickerSize} : m_options.sizes;
    for (int64_t size : sizes) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
        }
        // The same rule as the request's: a small picture that is served as it is needs nothing.
        auto made = AttachmentFormats::pictureAsJPEG(m_conversions, **file, size, background);
        if (!made || !*made)
            return; // too large, or not a picture the decoders read: the same at every size
        std::lock_guard lock(m_mutex);
        ++m_prepared;
    }
}

} // namespace quorvel
