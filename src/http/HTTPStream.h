#pragma once

#include "base/JSONCoding.h"
#include "http/StreamEvent.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// One open server-sent-event stream on a connection.
class HTTPStream {
public:
    // Frames not yet on the wire beyond this close the stream: a client that stops reading must not
    // make the agent's memory grow. The client reconnects with after_id.
    static constexpr size_t maxUnsentBytes = 1 << 20;

    // What the stream writes to; the connection that carries it.
    class Transport {
    public:
        virtual ~Transport() = default;
        // Queues one frame; false when the frame would pass maxUnsentBytes. Called from any thread.
        virtual bool send(std::shared_ptr<const std::string> frame) = 0;
        // Bytes queued and not yet on the wire.
        virtual size_t unsentBytes() const = 0;
        virtual void cancel() = 0;
    };

    explicit HTTPStream(std::weak_ptr<Transport> transport);
    virtual ~HTTPStream() = default;
    HTTPStream(const HTTPStream&) = delete;
    HTTPStream& operator=(const HTTPStream&) = delete;

    void write(std::string bytes);
    // One frame that many streams share (a published event), written without a copy per stream.
    void write(std::shared_ptr<const std::string> frame);
    // Frames the event and writes it. A stream that must see events before they are framed (a catch-up
    // that leaves out what it already sent) overrides this.
    virtual void send(std::shared_ptr<const StreamEvent> event);
    void sendEvent(std::string_view name, const Json& data, std::optional<int64_t> id = std::nullopt);
    void sendComment(std::string_view text);

    // Marks the stream closed once, cancels the connection and runs the close hook.
    void close();
    bool isClosed() const;
    // Lets a writer of many frames at once (a catch-up) wait for the client instead of passing the cap.
    size_t unsentBytes() const;
    // Set by the stream's creator; runs at once when the stream is already closed.
    void setOnClose(std::function<void()> onClose);

private:
    std::weak_ptr<Transport> m_transport;
    mutable std::mutex m_lock;
    bool m_closed = false;
    std::function<void()> m_onClose;
};

} // namespace quorvel
