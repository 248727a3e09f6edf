/*
 * Turns the raw bytes of HTTP/1 requests into a request and its framing. HeadScanner::scan looks
 * for the end of a head across repeated calls and hands the complete text to parseHead, which
 * checks the syntax, settles how the body is framed and splits path from query.
 * ChunkedDecoder::feed then unwraps a chunked body piece by piece, keeping its place between
 * calls. parse runs the same steps over one buffer and keeps nothing afterwards. Broken or
 * oversized input comes back as a Failure with a status, not as an exception, and each step
 * reports how many bytes it used so that the next request can start there.
 */
#include "http/HTTPParser.h"

#include "base/Text.h"
#include "base/UTF8.h"

#include <vector>

namespace quorvel::HTTPParser {

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit. Callers must test for the negative
// value before they calculate with it.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Overflow is kept apart from invalid because the answers differ: text that is no number is a bad
// request, while a number too big to hold is a body over the limit.
enum class Length { value, invalid, overflow };

// Only decimal digits are a length: anything else could make this server and a proxy in front of it
// disagree about where the body ends.
Length contentLength(std::string_view text, size_t& out) {
    // The output stays 0 unless the result is Length::value, so a caller has to look at the result
    // before it uses the number.
    out = 0;
    if (!Text::isDecimalDigits(text))
        return Length::invalid;
    auto value = Text::parseUInt64(text);
    if (!value || *value > static_cast<uint64_t>(INT64_MAX))
        return Length::overflow;
    out = static_cast<size_t>(*value);
    return Length::value;
}

// Splits a comma-separated header value into lowercased tokens and drops empty pieces, so "Close,,
// TE" gives "close" and "te".
std::vector<std::string> tokens(std::string_view list) {
    std::vector<std::string> out;
    size_t start = 0;
    // The start may equal the size, after a trailing comma or for an empty list. substr still
    // accepts that position, and the empty piece is dropped.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string_view piece =
            list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (auto token = Text::trimmed(piece, " \t\r\n\v\f"); !token.empty())
            out.push_back(Text::asciiLowercased(token));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return out;
}

// A size line longer than this is no size line, whatever its extensions.
constexpr size_t maxChunkLineBytes = 4096;

// The cast matters: isalnum is undefined for a negative char, which a byte above 0x7f can be.
bool isTokenChar(char c) {
    if (std::isalnum(static_cast<unsigned char>(c)))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

Failure badRequest(std::string detail) {
    return Failure{400, "bad_request", std::move(detail)};
}

} // namespace

// Returns nothing for a broken escape or a result that is not UTF-8; parseHead then keeps the raw
// text instead of refusing the request. A plus sign is left as it is.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 rejects it, while
        // "%41" has size 3 and passes.
        if (i + 2 >= text.size())
            return std::nullopt;
        int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // "%41" gives 4 * 16 + 1 = 65, the letter A. The index then skips the two digits, and the
        // loop itself steps over the percent sign's place.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Checked on the whole result, since one character may be spread over several escapes:
    // "%C3%A9" is valid only as a pair.
    if (!UTF8::isValid(out))
        return std::nullopt;
    return out;
}

Failure bodyTooLarge(size_t maxBodyBytes) {
    return Failure{413, "payload_too_large", "request exceeded " + std::to_string(maxBodyBytes) + " bytes"};
}

// Each call must pass the same bytes from the same first byte, with new ones appended, because
// m_scanned and the line positions are indexes into them. Bytes already looked at are not scanned
// again. A step with neither head nor failure asks for more, and after a complete head the scanner
// must be reset before the next one.
HeadScanner::Step HeadScanner::scan(std::string_view bytes) {
    auto fail = [](int status, std::string error, std::string detail) {
        return Step{std::nullopt, Failure{status, std::move(error), std::move(detail)}};
    };
    for (; m_scanned < bytes.size(); ++m_scanned) {
        const size_t i = m_scanned;
        const char c = bytes[i];
        // Skipped lines are two bytes each, so an even index expects CR and an odd one LF. For
        // "\r\n\r\nGET" indexes 0 to 3 are skipped and the head starts at 4.
        if (m_headStart == npos) {
            // Empty lines before a request are allowed, as some clients end a body with one.
            if (i % 2 == 0 && c == '\r')
                continue;
            if (i % 2 == 1 && c == '\n') {
                // Empty lines count against the head limit too, or a peer could send them forever
                // without a head ever starting.
                if (i + 1 > maxHeadBytes)
                    return fail(431, "request_header_fields_too_large",
                                "request head exceeded " + std::to_string(maxHeadBytes) + " bytes");
                continue;
            }
            // An odd index is reached here only after a CR at the index before it, so any byte but
            // LF leaves that CR alone.
            if (i % 2 == 1)
                return fail(400, "bad_request", "the request head has a CR without LF");
            m_headStart = m_lineStart = i;
        }
        // Bytes no later bytes can repair are refused at once.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\r' && c != '\n' && c != '\t') || u == 0x7f)
            return fail(400, "bad_request", "the request head holds control bytes");
        // The first test keeps the look back inside the head, and at index 0 it prevents a read
        // before the buffer.
        const bool afterCR = i > m_headStart && bytes[i - 1] == '\r';
        if (c == '\n' && !afterCR)
            return fail(400, "bad_request", "the request head has a line end without CR");
        if (afterCR && c != '\n')
            return fail(400, "bad_request", "the request head has a CR without LF");
        // The extra 4 bytes are the closing CR LF CR LF. A head of exactly maxHeadBytes has its
        // last LF at offset maxHeadBytes + 3 and still passes.
        if (i - m_headStart >= maxHeadBytes + 4)
            return fail(431, "request_header_fields_too_large",
                        "request head exceeded " + std::to_string(maxHeadBytes) + " bytes");
        // Tested on every byte, so an endless request line is refused without waiting for its end.
        // The line's own CR and LF are not counted.
        if (m_firstLine && c != '\n' && c != '\r' && i - m_headStart >= maxRequestLineBytes)
            return fail(414, "uri_too_long",
                        "the request line exceeded " + std::to_string(maxRequestLineBytes) + " bytes");
        if (c != '\n')
            continue;
        const size_t lineStart = m_lineStart;
        m_lineStart = i + 1;
        if (m_firstLine) {
            m_firstLine = false;
            continue;
        }
        // A line is blank when its CR stands at its start. In "GET / HTTP/1.1\r\nHost: a\r\n\r\n"
        // the last LF is at 26 and the line starts at 25, so parseHead gets the 23 bytes before
        // the CR LF CR LF, and 27 bytes are consumed.
        if (i - 1 != lineStart)
            continue;
        // The blank line: the head is complete.
        auto step = parseHead(bytes.substr(m_headStart, lineStart - 2 - m_headStart));
        if (step.head)
            step.head->consumed = i + 1;
        // The return skips the loop's own increment, so the final LF is counted here.
        ++m_scanned;
        return step;
    }
    return {};
}

// Expects the head without its closing blank line, so the last line has no line end of its own. It
// leaves the consumed count to scan, which alone knows where the head sat in the buffer.
HeadScanner::Step parseHead(std::string_view head) {
    auto fail = [](Failure failure) { return HeadScanner::Step{std::nullopt, std::move(failure)}; };
    if (!UTF8::isValid(head))
        return fail(badRequest("the request head is not valid UTF-8"));

    size_t lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);

    // method SP target SP version, with exactly one space each: a server and a proxy in front of it must
    // read the same line.
    size_t first = line.find(' ');
    // A third space would land in the version and fail the version check below.
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos || first == 0 ||
        second == first + 1)
        return fail(badRequest("the request line is not a method and a target"));
    std::string_view method = line.substr(0, first);
    std::string_view target = line.substr(first + 1, second - first - 1);
    std::string_view version = line.substr(second + 1);
    for (char c : method)
        if (!isTokenChar(c))
            return fail(badRequest("the request line is not a method and a target"));
    // HTTP/1.0 changes four things further down: Host may be absent, the connection closes unless
    // asked otherwise, Expect is ignored, and a chunked request ends the connection.
    bool http10 = version == "HTTP/1.0";
    // A later minor version of 1 is read as 1.1; anything else is no version this server speaks.
    bool http1x =
        version.size() == 8 && version.substr(0, 7) == "HTTP/1." && Text::isDecimalDigits(version.substr(7));
    if (!http1x)
        return fail(badRequest("the request line has no HTTP/1 version"));

    HeadScanner::Step step;
    Head& out = step.head.emplace();
    HTTPRequest& request = out.request;
    // Every occurrence of these headers is collected, because the header map keeps one value per
    // name and a conflict between repeated lines would be lost there. The views point into the
    // head and last only for this call.
    std::vector<std::string_view> lengths, encodings, connection;
    int hosts = 0;
    while (!rest.empty()) {
        size_t end = rest.find("\r\n");
        std::string_view field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        // Continuation lines (and a first header line led by whitespace) are refused: they would be read
        // as framing by one party and not by another.
        if (field.empty() || field.front() == ' ' || field.front() == '\t')
            return fail(badRequest("a header line begins with whitespace"));
        size_t colon = field.find(':');
        if (colon == std::string_view::npos)
            return fail(badRequest("a header line has no colon"));
        std::string_view rawName = field.substr(0, colon);
        if (rawName.empty())
            return fail(badRequest("a header line has no name"));
        for (char c : rawName)
            if (!isTokenChar(c))
                return fail(badRequest("a header name holds a character other than a token's"));
        std::string name = Text::asciiLowercased(rawName);
        std::string_view value = trimOptionalWhitespace(field.substr(colon + 1));
        if (name == "content-length")
            lengths.push_back(value);
        else if (name == "transfer-encoding")
            encodings.push_back(value);
        else if (name == "connection")
            connection.push_back(value);
        else if (name == "host")
            ++hosts;
        request.headers[std::move(name)] = std::string(value);
    }
    if (hosts > 1)
        return fail(badRequest("the request has more than one Host header"));
    if (hosts == 0 && !http10)
        return fail(badRequest("the request has no Host header"));

    // True so far for any Transfer-Encoding; the check below leaves only a single "chunked".
    // "gzip, chunked", "chunked" given twice and an empty value all get 501.
    const bool chunked = !encodings.empty();
    if (chunked && !lengths.empty())
        return fail(badRequest("Content-Length and Transfer-Encoding must not both be given"));
    if (chunked) {
        std::vector<std::string> codings;
        for (auto value : encodings)
            for (auto& token : tokens(value))
                codings.push_back(std::move(token));
        if (codings != std::vector<std::string>{"chunked"}) {
            std::string named;
            for (auto value : encodings)
                named.append(named.empty() ? "" : ", ").append(value);
            return fail(
                Failure{501, "not_implemented", "Transfer-Encoding \"" + named + "\" is not supported"});
        }
    }
    // Repeats are accepted only when their text is identical, so "5" and "05" conflict.
    for (auto value : lengths)
        if (value != lengths.front())
            return fail(badRequest("conflicting Content-Length headers"));
    if (!lengths.empty()) {
        Length kind = contentLength(lengths.front(), out.contentLength);
        if (kind == Length::invalid)
            return fail(badRequest("Content-Length is not a decimal number"));
        // Larger than any limit.
        if (kind == Length::overflow)
            out.contentLength = SIZE_MAX;
    }
    out.chunked = chunked;

    // "Connection" is a list: "close" anywhere in it wins; HTTP/1.0 keeps the connection only when asked.
    bool keepAlive = !http10;
    bool close = false;
    for (auto value : connection)
        for (const auto& token : tokens(value)) {
            close = close || token == "close";
            keepAlive = keepAlive || token == "keep-alive";
        }
    // An HTTP/1.0 peer that sends Transfer-Encoding may not frame the next request as this server would.
    out.keepAlive = keepAlive && !close && !(http10 && chunked);
    auto expect = request.headers.find("expect");
    out.expectsContinue =
        !http10 && expect != request.headers.end() && Text::asciiLowercased(expect->second) == "100-continue";

    // The absolute form names the scheme and authority before the path.
    if (target.size() > 7 &&
        (Text::asciiLowercased(target.substr(0, 7)) == "http://" ||
         (target.size() > 8 && Text::asciiLowercased(target.substr(0, 8)) == "https://"))) {
        size_t authority = target.find("//") + 2;
        size_t path = target.find_first_of("/?", authority);
        target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
    }
    // The query is cut off before decoding, so an escaped question mark ("%3F") stays part of the
    // path.
    size_t question = target.find('?');
    std::string_view rawPath = target.substr(0, question);
    request.path = percentDecode(rawPath).value_or(std::string(rawPath));
    if (request.path.empty())
        request.path = "/";
    if (question != std::string_view::npos) {
        std::string_view query = target.substr(question + 1);
        size_t start = 0;
        while (start <= query.size()) {
            size_t amp = query.find('&', start);
            std::string_view pair =
                query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
            // Moved on before the checks that skip a pair, or an empty pair would repeat forever.
            // Past the last pair it becomes size + 1, which ends the loop.
            start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
            if (pair.empty())
                continue;
            // Only the first equals sign splits: "a=b=c" gives "a" the value "b=c", and a pair
            // without one gets an empty value.
            size_t eq = pair.find('=');
            std::string_view rawKey = pair.substr(0, eq);
            std::string_view rawValue =
                eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
            std::string key = percentDecode(rawKey).value_or(std::string(rawKey));
            if (key.empty())
                continue;
            // Plus signs become spaces before the escapes are decoded, so that an escaped plus
            // survives: "1+2%2B3" reads "1 2+3".
            std::string plussed(rawValue);
            for (auto& c : plussed)
                if (c == '+')
                    c = ' ';
            request.query[key] = percentDecode(plussed).value_or(std::string(rawValue));
        }
    }
    // Later comparisons, such as the connection's test for HEAD, can then rely on uppercase.
    request.method = Text::asciiUppercased(method);
    return step;
}

// Input may break off at any byte, since the state and counters carry over to the next call.
// "5\r\nhello\r\n0\r\n\r\n" passes on "hello" and is done after 15 bytes; whatever follows is left
// for the next request.
ChunkedDecoder::Step ChunkedDecoder::feed(std::string_view bytes,
                                          const std::function<void(std::string_view)>& out) {
    auto stop = [&](Status status, size_t consumed) { return Step{status, consumed}; };
    size_t i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        switch (m_state) {
        case State::size: {
            int digit = hexValue(c);
            if (digit >= 0) {
                // Tests whether the new digit would pass the limit before multiplying, so the size
                // cannot overflow. With 100 bytes left, "64" passes, as 6 <= (100 - 4) / 16 = 6,
                // while "65" fails, as 6 > (100 - 5) / 16 = 5. The refusal comes before any of
                // that chunk's data.
                size_t room = m_max - m_total;
                if (static_cast<size_t>(digit) > room || m_chunk > (room - static_cast<size_t>(digit)) / 16)
                    return stop(Status::tooLarge, i);
                m_chunk = m_chunk * 16 + static_cast<size_t>(digit);
                ++m_digits;
            } else if (m_digits > 0 && (c == ';' || c == ' ' || c == '\t')) {
                m_state = State::extension;
            } else if (m_digits > 0 && c == '\r') {
                m_state = State::sizeEnd;
            } else {
                return stop(Status::malformed, i);
            }
            // Leading zeros never trip the size check, so the length of the line is limited as
            // well.
            if (++m_lineBytes > maxChunkLineBytes)
                return stop(Status::malformed, i);
            ++i;
            break;
        }
        case State::extension:
            if (c == '\r')
                m_state = State::sizeEnd;
            else if (c == '\n' || ++m_lineBytes > maxChunkLineBytes)
                return stop(Status::malformed, i);
            ++i;
            break;
        case State::sizeEnd:
            if (c != '\n')
                return stop(Status::malformed, i);
            ++i;
            // m_chunk needs no reset for the next size line: the data state counts it down to 0. A
            // size of 0 marks the last chunk, and only trailers follow.
            m_digits = m_lineBytes = 0;
            m_state = m_chunk == 0 ? State::trailer : State::data;
            break;
        case State::data: {
            // A chunk may span calls: with 10 bytes due and 4 at hand, 4 are passed on and 6 stay
            // due. Both numbers are above zero here, so no empty piece goes out.
            size_t take = std::min(m_chunk, bytes.size() - i);
            out(bytes.substr(i, take));
            m_total += take;
            m_chunk -= take;
            i += take;
            if (m_chunk == 0)
                m_state = State::dataCR;
            break;
        }
        case State::dataCR:
        case State::dataLF:
            // The line end after a chunk's data.
            if (c != (m_state == State::dataCR ? '\r' : '\n'))
                return stop(Status::malformed, i);
            m_state = m_state == State::dataCR ? State::dataLF : State::size;
            ++i;
            break;
        case State::trailer:
            // Trailer lines are skipped up to the blank line; m_lineBytes counts the current one.
            if (c == '\r')
                m_state = State::trailerEnd;
            else if (c == '\n')
                return stop(Status::malformed, i);
            else
                ++m_lineBytes;
            // Counts over all trailer lines together and is not reset per line, so many short
            // lines are limited too.
            if (++m_trailerBytes > maxHeadBytes)
                return stop(Status::malformed, i);
            ++i;
            break;
        case State::trailerEnd:
            if (c != '\n')
                return stop(Status::malformed, i);
            ++i;
            if (m_lineBytes == 0)
                return stop(Status::done, i);
            m_lineBytes = 0;
            m_state = State::trailer;
            break;
        }
    }
    // Reached only when every byte was used, so the caller can drop all it passed in.
    return stop(Status::more, i);
}

// Starts from the first byte on every call, so a caller waiting for more must pass the whole
// buffer again. A result with no failure, no parsed request and headComplete not set means the
// head itself is still incomplete.
Result parse(std::string_view buffer, size_t maxBodyBytes) {
    Result result;
    HeadScanner scanner;
    auto step = scanner.scan(buffer);
    if (step.failure) {
        result.failure = std::move(step.failure);
        return result;
    }
    if (!step.head)
        return result;
    Head& head = *step.head;
    // Decided from the announced length alone, before waiting for the body. A Content-Length too
    // large to represent arrives here as SIZE_MAX.
    if (head.contentLength > maxBodyBytes) {
        result.failure = bodyTooLarge(maxBodyBytes);
        return result;
    }
    std::string_view body = buffer.substr(head.consumed);
    size_t consumed = 0;
    auto waitForBody = [&] {
        result.headComplete = true;
        result.expectsContinue = head.expectsContinue;
        return result;
    };
    if (head.chunked) {
        ChunkedDecoder decoder(maxBodyBytes);
        std::string decoded;
        auto fed = decoder.feed(body, [&](std::string_view piece) { decoded.append(piece); });
        switch (fed.status) {
        case ChunkedDecoder::Status::more:
            return waitForBody();
        case ChunkedDecoder::Status::malformed:
            result.failure = badRequest("the chunked body is malformed");
            return result;
        case ChunkedDecoder::Status::tooLarge:
            result.failure = bodyTooLarge(maxBodyBytes);
            return result;
        case ChunkedDecoder::Status::done:
            break;
        }
        head.request.body = std::move(decoded);
        consumed = fed.consumed;
    } else {
        // Bytes beyond the announced length belong to the next request and are not counted as
        // consumed.
        if (body.size() < head.contentLength)
            return waitForBody();
        head.request.body = std::string(body.substr(0, head.contentLength));
        consumed = head.contentLength;
    }
    // The consumed count covers the body as it stood in the buffer, so for a chunked one it
    // includes size lines and line ends, not just the decoded bytes.
    result.parsed =
        Parsed{std::move(head.request), head.consumed + consumed, head.contentLength, head.keepAlive};
    return result;
}

} // namespace quorvel::HTTPParser
