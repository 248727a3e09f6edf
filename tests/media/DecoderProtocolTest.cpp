#include "media/DecoderProtocol.h"

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::DecoderProtocol;

namespace {

TEST(DecoderProtocol, MessagesComeBackAsTheyWent) {
    Request request{Operation::video,        256,  0.85,
                    {42'000'000, 9000, 600}, true, std::string("\0bytes\xFF", 7)};
    EXPECT_EQ(decodeRequest(encode(request)), request);
    Response response{Status::tooLarge, 4032, 3024,  "image/png", std::string(3, '\0'),
                      "over the limit", 1234, 30'500};
    EXPECT_EQ(decodeResponse(encode(response)), response);
    EXPECT_EQ(decodeResponse(encode(Response{})), Response{});
}

// The decoder reads what the agent writes and the agent what a possibly subverted decoder writes: neither
// trusts a length, a code or the end of a message.
TEST(DecoderProtocol, AnythingButOneWholeMessageIsRefused) {
    std::string request = encode(Request{Operation::jpeg, 1600, 0.82, {}, false, "picture"});
    std::string response = encode(Response{Status::ok, 1, 1, "image/jpeg", "bytes", "", 0});
    auto withByte = [](std::string bytes, size_t at, char value) {
        bytes[at] = value;
        return bytes;
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool isRequest;
    } cases[] = {
        {"empty request", "", true},
        {"truncated request", request.substr(0, request.size() - 1), true},
        {"request with a byte more", request + "x", true},
        {"response read as a request", response, true},
        {"unknown operation", withByte(request, 4, 9), true},
        {"source kind out of range", withByte(request, 4 + 1 + 8 * 5, 2), true},
        {"truncated response", response.substr(0, 20), false},
        {"unknown status", withByte(response, 4, 3), false},
        // A length far beyond the message (and beyond memory) must not be believed.
        {"huge text length", response.substr(0, 21) + std::string(8, '\xFF') + response.substr(29), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.isRequest)
            EXPECT_FALSE(decodeRequest(c.bytes));
        else
            EXPECT_FALSE(decodeResponse(c.bytes));
    }
}

} // namespace
