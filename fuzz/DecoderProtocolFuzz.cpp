#include "media/DecoderProtocol.h"

#include <cstdint>
#include <cstdlib>

using namespace quorvel;

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

// Both sides read what the other wrote without trusting it: whatever decodes must encode back to the
// very same bytes, and nothing may read past the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const char> bytes(reinterpret_cast<const char*>(data), size);
    std::string_view input(bytes.data(), bytes.size());
    if (auto request = DecoderProtocol::decodeRequest(bytes))
        require(DecoderProtocol::encode(*request) == input);
    if (auto response = DecoderProtocol::decodeResponse(bytes))
        require(DecoderProtocol::encode(*response) == input);
    return 0;
}
