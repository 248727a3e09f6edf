/*
 * Encodes pairing payloads as link text and reads them back, also opening the text by hand to
 * check the JSON inside.
 */
#include "identity/PairingPayload.h"

#include "base/Encoding.h"
#include "base/JSONCoding.h"

#include <gtest/gtest.h>

using namespace quorvel;

TEST(PairingPayload, RoundTripsAndLeavesOutAnAbsentFingerprint) {
    PairingPayload payload{"192.168.1.20", 8787, "tok_en-x", "Jane's Mac", "ab+/cd=="};
    std::string text = payload.pairingString();
    EXPECT_EQ(text.rfind("quorlink://", 0), 0u);
    // The prefix is 11 characters long, so the search covers just the encoded part, which must use
    // the URL-safe alphabet without padding.
    EXPECT_EQ(text.find_first_of("+/=?#", 11), std::string::npos);
    auto back = PairingPayload::parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->fingerprint, "ab+/cd==");
    EXPECT_EQ(back->name, "Jane's Mac");

    payload.fingerprint.reset();
    auto raw = Encoding::decodeBase64(payload.pairingString().substr(11));
    ASSERT_TRUE(raw);
    Json json = Json::parse(std::string(raw->begin(), raw->end()));
    // Five fields less the fingerprint: an absent one has no key at all, not a null.
    EXPECT_EQ(json.size(), 4u);
    EXPECT_EQ(json["port"], 8787);
}

TEST(PairingPayload, TheEncodedJSONEscapesForwardSlashes) {
    PairingPayload payload{"10.0.0.2", 8787, "a/b", "Mac", "ab+/cd=="};
    auto raw = Encoding::decodeBase64(payload.pairingString().substr(11));
    ASSERT_TRUE(raw);
    std::string json(raw->begin(), raw->end());
    // Parsing must turn the escaped slash back into a plain one, as the last check shows.
    EXPECT_NE(json.find(R"("token":"a\/b")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("fingerprint":"ab+\/cd==")"), std::string::npos) << json;
    EXPECT_EQ(PairingPayload::parse(payload.pairingString())->token, "a/b");
}
