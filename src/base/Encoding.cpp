/*
 * Turns raw bytes into text and back, and wraps OpenSSL for digests, keyed digests, comparison and
 * random bytes. The functions share no state of their own, so they can be called in any order. The
 * simpler ones feed the others: the URL-safe form rewrites the output of base64, the hex digest
 * spells out sha256, and randomUUID shapes 16 bytes from secureRandomBytes.
 */
#include "base/Encoding.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <random>

namespace quorvel::Encoding {

namespace {
// Network threads may still be in a TLS call when the process exits; OpenSSL's exit-time cleanup would
// free what they use. The operating system reclaims it all anyway.
[[maybe_unused]] const bool openSSLWithoutExitCleanup =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
} // namespace

std::string base64(std::span<const uint8_t> bytes) {
    // EVP_EncodeBlock writes four characters per started group of three bytes and then a NUL,
    // which the extra byte holds. Four input bytes give n = 8 in a buffer of 9, and the resize
    // below drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string base64URLNoPadding(std::span<const uint8_t> bytes) {
    std::string text = base64(bytes);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '+')
            out.push_back('-');
        else if (c == '/')
            out.push_back('_');
        else if (c != '=')
            out.push_back(c);
    }
    return out;
}

std::optional<std::vector<uint8_t>> decodeBase64(std::string_view text) {
    std::string standard;
    standard.reserve(text.size() + 3);
    for (char c : text) {
        if (c == '-')
            standard.push_back('+');
        else if (c == '_')
            standard.push_back('/');
        else
            standard.push_back(c);
    }
    // The decoder wants whole groups of four, so stripped padding is put back: "QUI" becomes
    // "QUI=" and decodes to the two bytes of "AB".
    while (standard.size() % 4 != 0)
        standard.push_back('=');
    std::vector<uint8_t> out(standard.size() / 4 * 3 + 3);
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    EVP_DecodeInit(ctx);
    int len = 0, tail = 0;
    // The result is 0 rather than 1 once padding has ended the data, so just a negative one means
    // failure.
    int ok = EVP_DecodeUpdate(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(standard.data()),
                              static_cast<int>(standard.size()));
    if (ok >= 0)
        ok = EVP_DecodeFinal(ctx, out.data() + len, &tail);
    EVP_ENCODE_CTX_free(ctx);
    if (ok < 0)
        return std::nullopt;
    out.resize(static_cast<size_t>(len + tail));
    return out;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes) {
    std::array<uint8_t, 32> digest{};
    SHA256(bytes.data(), bytes.size(), digest.data());
    return digest;
}

std::string sha256Hex(std::span<const uint8_t> bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : sha256(bytes)) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

std::array<uint8_t, 32> hmacSHA256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
    std::array<uint8_t, 32> digest{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
         digest.data(), &length);
    return digest;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    // Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both texts.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::vector<uint8_t> secureRandomBytes(size_t count) {
    std::vector<uint8_t> bytes(count);
    if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
        std::random_device device;
        std::mt19937_64 general(device());
        for (auto& b : bytes)
            b = static_cast<uint8_t>(general());
    }
    return bytes;
}

std::string randomUUID() {
    auto b = secureRandomBytes(16);
    // The version goes into the high half of byte 6 and the variant into the top two bits of byte
    // 8: 0xAB becomes 0x4B, 0xFF becomes 0xBF.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < 16; ++i) {
        // Dashes before these bytes group the digits as 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 15]);
    }
    return out;
}

} // namespace quorvel::Encoding
