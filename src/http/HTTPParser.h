#pragma once

#include "http/HTTPRequest.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::HTTPParser {

// A head longer than this without its blank line is refused rather than buffered further.
inline constexpr size_t maxHeadBytes = 65536;
// A request line longer than this is refused as a target too long, whatever the head's size.
inline constexpr size_t maxRequestLineBytes = 8192;

// A request that can never be answered normally: answered with this error, then the connection closes.
struct Failure {
    int status = 400;
    std::string error; // the envelope's error code
    std::string detail;
};

// A complete head, without its body.
struct Head {
    HTTPRequest request;
    size_t consumed = 0; // the blank lines before it, the head and its blank line
    bool chunked = false;
    size_t contentLength = 0; // as Content-Length gives it
    bool keepAlive = true;    // by the version, the "Connection" tokens and the framing
    bool expectsContinue = false;
    bool hasBody() const { return chunked || contentLength > 0; }
};

// Finds the end of a head as its bytes arrive and reads it once it is complete. Each byte is looked at
// once, however the head is split: the position reached is kept between calls.
class HeadScanner {
public:
    struct Step {
        std::optional<Head> head;       // complete
        std::optional<Failure> failure; // set: answer it and close
    };
    // `bytes` starts where the head starts and holds what arrived so far, the bytes of earlier calls
    // included.
    Step scan(std::string_view bytes);
    // Bytes of a head have arrived (not only blank lines).
    bool started() const { return m_headStart != npos && m_scanned > m_headStart; }
    void reset() { *this = HeadScanner(); }

private:
    static constexpr size_t npos = std::string_view::npos;
    size_t m_scanned = 0;      // bytes looked at
    size_t m_headStart = npos; // after the blank lines before the head, once known
    size_t m_lineStart = 0;
    bool m_firstLine = true;
};

// Reads a complete head: the request line and the header lines, without the blank line that ends it.
HeadScanner::Step parseHead(std::string_view head);

// Decodes a chunked body as it arrives, each byte once, handing the data to `out` without its framing.
// Extensions are ignored and trailers skipped.
class ChunkedDecoder {
public:
    enum class Status { more, done, malformed, tooLarge };
    struct Step {
        Status status = Status::more;
        size_t consumed = 0; // of the bytes given; at `done`, up to the end of the body
    };
    explicit ChunkedDecoder(size_t maxBodyBytes) : m_max(maxBodyBytes) {}
    Step feed(std::string_view bytes, const std::function<void(std::string_view)>& out);
    size_t bodyBytes() const { return m_total; }

private:
    enum class State { size, extension, sizeEnd, data, dataCR, dataLF, trailer, trailerEnd };
    State m_state = State::size;
    size_t m_max;
    size_t m_total = 0;
    size_t m_chunk = 0; // the current chunk's size, then what is left of it
    size_t m_digits = 0;
    size_t m_lineBytes = 0;
    size_t m_trailerBytes = 0;
};

// One whole request at the front of a buffer, as a connection reads it (for tests and the fuzz target).
struct Parsed {
    HTTPRequest request;
    size_t consumed = 0;   // head, blank line and body (with its chunk framing)
    size_t bodyLength = 0; // as Content-Length gives it
    bool keepAlive = true;
};

struct Result {
    std::optional<Parsed> parsed;   // absent: nothing complete yet
    std::optional<Failure> failure; // set: answer it and close
    // The head is complete and its body is still arriving; expectsContinue when it asked for
    // "100 Continue".
    bool headComplete = false;
    bool expectsContinue = false;
};

// Parses the first complete request at the front of the buffer.
Result parse(std::string_view buffer, size_t maxBodyBytes);

// The failure of a body longer than the limit.
Failure bodyTooLarge(size_t maxBodyBytes);

// Percent-decodes; absent when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

} // namespace quorvel::HTTPParser
