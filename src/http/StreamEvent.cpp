/*
 * Holds an event's JSON, encoded once, and builds its wire frame on first demand. Streams on
 * different threads may ask for the frame at the same time: call_once lets one build it while the
 * others wait, and all then share the same string.
 */
#include "http/StreamEvent.h"

#include "http/HTTPWire.h"

namespace quorvel {

StreamEvent::StreamEvent(std::string name, std::string encodedData, std::optional<int64_t> messageId)
    : m_name(std::move(name)), m_data(std::move(encodedData)), m_messageId(messageId) {}

std::shared_ptr<const StreamEvent> StreamEvent::encode(std::string name, const Json& data,
                                                       std::optional<int64_t> messageId) {
    return std::make_shared<const StreamEvent>(std::move(name), JSONCoding::encode(data), messageId);
}

std::shared_ptr<const std::string> StreamEvent::frame() const {
    std::call_once(m_framed, [this] {
        m_frame = std::make_shared<const std::string>(HTTPWire::eventFrame(m_name, m_data, m_messageId));
    });
    return m_frame;
}

} // namespace quorvel
