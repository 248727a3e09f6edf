/*
 * Runs arbitrary bytes through the AttributedBody readers and aborts, which the fuzzer reports as
 * a crash, when a returned text is empty or not valid UTF-8.
 */
#include "base/UTF8.h"
#include "messages/AttributedBody.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace quorvel;

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> body(data, size);
    if (auto text = AttributedBody::extractText(body)) {
        require(!text->empty());
        require(UTF8::isValid(*text));
    }
    if (auto shown = AttributedBody::bestText(std::nullopt, body))
        require(!shown->empty() && UTF8::isValid(*shown));
    // The same bytes as a message's plain text column, which may hold anything.
    std::string plain(reinterpret_cast<const char*>(data), size);
    if (auto shown = AttributedBody::meaningful(plain))
        require(!shown->empty() && UTF8::isValid(*shown));
    if (size > 0) {
        // The offset comes from the input, 0 to 255, and may lie past its end: the single byte 5
        // starts reading at 5.
        size_t from = data[0];
        AttributedBody::readString(body, from);
        AttributedBody::readLength(body, from);
    }
    return 0;
}
