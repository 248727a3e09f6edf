/*
 * Carries server-sent-event frames from its callers to a transport that the stream refers to but
 * does not own. Events, comments and raw bytes all end in the shared-pointer write, where a
 * refused frame or a vanished transport closes the stream. One lock guards the closed flag and the
 * close hook, and it is released before the transport or the hook is called.
 */
#include "http/HTTPStream.h"

#include "http/HTTPWire.h"

namespace quorvel {

HTTPStream::HTTPStream(std::weak_ptr<Transport> transport) : m_transport(std::move(transport)) {}

void HTTPStream::write(std::string bytes) {
    write(std::make_shared<const std::string>(std::move(bytes)));
}

void HTTPStream::write(std::shared_ptr<const std::string> frame) {
    std::shared_ptr<Transport> transport;
    {
        std::lock_guard guard(m_lock);
        if (m_closed)
            return;
        transport = m_transport.lock();
    }
    if (!transport || !transport->send(std::move(frame)))
        close();
}

void HTTPStream::send(std::shared_ptr<const StreamEvent> event) {
    write(event->frame());
}

void HTTPStream::sendEvent(std::string_view name, const Json& data, std::optional<int64_t> id) {
    send(StreamEvent::encode(std::string(name), data, id));
}

void HTTPStream::sendComment(std::string_view text) {
    write(HTTPWire::commentFrame(text));
}

void HTTPStream::close() {
    std::function<void()> onClose;
    {
        std::lock_guard guard(m_lock);
        if (m_closed)
            return;
        m_closed = true;
        // Taken out under the lock but run after it, since the hook may call back into this
        // stream, whose mutex is not recursive.
        onClose = std::move(m_onClose);
        // A moved-from std::function has an unspecified value, so it is cleared explicitly.
        m_onClose = nullptr;
    }
    if (auto transport = m_transport.lock())
        transport->cancel();
    if (onClose)
        onClose();
}

size_t HTTPStream::unsentBytes() const {
    auto transport = m_transport.lock();
    return transport ? transport->unsentBytes() : 0;
}

bool HTTPStream::isClosed() const {
    std::lock_guard guard(m_lock);
    return m_closed;
}

void HTTPStream::setOnClose(std::function<void()> onClose) {
    {
        std::lock_guard guard(m_lock);
        if (!m_closed) {
            m_onClose = std::move(onClose);
            return;
        }
    }
    if (onClose)
        onClose();
}

} // namespace quorvel
