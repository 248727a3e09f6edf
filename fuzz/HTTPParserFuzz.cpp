/*
 * Tests the HTTP parser on arbitrary bytes in two ways and aborts on the first broken rule. First
 * the whole input is parsed at once and the resulting request is checked for size and UTF-8. Then
 * the head scanner and the chunked decoder get the input in pieces, and their outcome must match
 * that of a single call. Both ways run under a large body limit and under one of 8 bytes.
 */
#include "base/UTF8.h"
#include "http/HTTPParser.h"

#include <cstdint>
#include <cstdlib>

using namespace quorvel;

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

// Input that gives no request ends the check early; a parsed request must come without a failure.
void check(std::string_view buffer, size_t maxBodyBytes) {
    HTTPParser::Result result = HTTPParser::parse(buffer, maxBodyBytes);
    if (!result.parsed)
        return;
    const HTTPRequest& request = result.parsed->request;
    require(!result.failure);
    require(result.parsed->consumed <= buffer.size());
    require(request.body.size() <= maxBodyBytes);
    // Everything but the body ends up in JSON answers and logs, which need UTF-8.
    require(UTF8::isValid(request.method) && UTF8::isValid(request.path));
    for (const auto& [name, value] : request.headers)
        require(UTF8::isValid(name) && UTF8::isValid(value));
    for (const auto& [name, value] : request.query)
        require(UTF8::isValid(name) && UTF8::isValid(value));
}

// Piece sizes from the input's own bytes, so that the fuzzer explores the splits too.
struct Splits {
    std::string_view sizes;
    size_t at = 0;
    size_t next() {
        if (sizes.empty())
            return 1;
        // Gives 1 to 64, so the loops that use it always advance: byte 65 gives 2. The sizes
        // repeat from the start once used up, and the cast keeps bytes above 127 from turning
        // negative.
        return 1 + static_cast<unsigned char>(sizes[at++ % sizes.size()]) % 64;
    }
};

// The bytes arriving in pieces must give exactly what they give at once.
void checkSplits(std::string_view buffer, std::string_view sizes, size_t maxBodyBytes) {
    HTTPParser::HeadScanner whole;
    auto once = whole.scan(buffer);

    Splits splits{sizes};
    HTTPParser::HeadScanner scanner;
    HTTPParser::HeadScanner::Step step;
    size_t end = 0;
    while (!step.head && !step.failure && end < buffer.size()) {
        // The scanner is handed a longer prefix each time, not just the new piece, so `consumed`
        // counts from the start of the buffer in both scans.
        end = std::min(buffer.size(), end + splits.next());
        step = scanner.scan(buffer.substr(0, end));
    }
    require(static_cast<bool>(step.failure) == static_cast<bool>(once.failure));
    require(static_cast<bool>(step.head) == static_cast<bool>(once.head));
    if (step.failure)
        require(step.failure->status == once.failure->status && step.failure->detail == once.failure->detail);
    if (!step.head)
        return;
    require(step.head->consumed == once.head->consumed && step.head->consumed <= buffer.size());
    require(step.head->request.headers == once.head->request.headers);
    if (!step.head->chunked)
        return;

    std::string_view body = buffer.substr(step.head->consumed);
    HTTPParser::ChunkedDecoder all(maxBodyBytes);
    std::string expected;
    auto fedAll = all.feed(body, [&](std::string_view piece) { expected.append(piece); });

    HTTPParser::ChunkedDecoder decoder(maxBodyBytes);
    std::string decoded;
    size_t used = 0;
    auto status = HTTPParser::ChunkedDecoder::Status::more;
    while (status == HTTPParser::ChunkedDecoder::Status::more && used < body.size()) {
        auto piece = body.substr(used, splits.next());
        auto fed = decoder.feed(piece, [&](std::string_view data) { decoded.append(data); });
        require(fed.consumed <= piece.size());
        // While the decoder asks for more it must have taken the whole piece; bytes may be left
        // over only when the status changes.
        require(status != HTTPParser::ChunkedDecoder::Status::more || fed.status != status ||
                fed.consumed == piece.size());
        used += fed.consumed;
        status = fed.status;
    }
    require(status == fedAll.status);
    require(decoded.size() <= maxBodyBytes && decoder.bodyBytes() == decoded.size());
    if (status == HTTPParser::ChunkedDecoder::Status::done)
        require(decoded == expected && used == fedAll.consumed);
    else if (status == HTTPParser::ChunkedDecoder::Status::more)
        require(decoded == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    check(input, 1 << 20);
    // With a limit of 8, even short inputs reach the code that handles bodies that are too large.
    check(input, 8);
    // The last bytes choose the splits, the rest is the request.
    size_t sizes = std::min<size_t>(8, input.size() / 4);
    std::string_view buffer = input.substr(0, input.size() - sizes);
    checkSplits(buffer, input.substr(input.size() - sizes), 1 << 20);
    checkSplits(buffer, input.substr(input.size() - sizes), 8);
    return 0;
}
