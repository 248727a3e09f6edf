#pragma once

#include "base/JSONCoding.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

// One server-sent event as its publisher made it: its name, the id of the message it carries (the
// frame's "id:" line, so that a client resumes from it), and its data, encoded once. Streams frame it;
// whoever holds it reads the id from here, never back out of a frame.
class StreamEvent {
public:
    StreamEvent(std::string name, std::string encodedData, std::optional<int64_t> messageId = std::nullopt);
    // The usual way to make one: the data encoded once, for every stream that will carry it.
    static std::shared_ptr<const StreamEvent> encode(std::string name, const Json& data,
                                                     std::optional<int64_t> messageId = std::nullopt);

    const std::string& name() const { return m_name; }
    const std::optional<int64_t>& messageId() const { return m_messageId; }
    const std::string& data() const { return m_data; }

    // The bytes on the wire, made on first use and then shared by every stream that writes the event.
    std::shared_ptr<const std::string> frame() const;

private:
    std::string m_name;
    std::string m_data;
    std::optional<int64_t> m_messageId;
    mutable std::once_flag m_framed;
    mutable std::shared_ptr<const std::string> m_frame;
};

} // namespace quorvel
