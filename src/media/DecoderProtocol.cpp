/*
 * Turns requests and responses into byte strings and back. A message is four bytes of magic, then
 * the fields in a fixed order without names or tags, so each encode and its decode must list them
 * in the same order and change together. Writer appends the fields and Reader takes them off.
 * After its first failed check Reader gives only zeros and empty strings, so the decoders read
 * straight through and ask finished once at the end.
 */
#include "media/DecoderProtocol.h"

#include <bit>
#include <cstring>

namespace quorvel::DecoderProtocol {

namespace {

// The two differ in their third byte, so that a request handed to decodeResponse, or a response to
// decodeRequest, is refused at the start.
constexpr char requestMagic[4] = {'Q', 'D', 'q', '2'};
constexpr char responseMagic[4] = {'Q', 'D', 'r', '2'};

class Writer {
public:
    explicit Writer(const char (&magic)[4]) { m_out.append(magic, 4); }
    void u8(uint8_t value) { m_out.push_back(static_cast<char>(value)); }
    // Least significant byte first, whatever the machine: 258 becomes 2, 1 and six zeros.
    void u64(uint64_t value) {
        for (int i = 0; i < 8; ++i)
            m_out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    void i64(int64_t value) { u64(static_cast<uint64_t>(value)); }
    void real(double value) { u64(std::bit_cast<uint64_t>(value)); }
    void text(const std::string& value) {
        u64(value.size());
        m_out.append(value);
    }
    std::string take() { return std::move(m_out); }

private:
    std::string m_out;
};

// Every read checks what is left; a short or long message fails as a whole.
class Reader {
public:
    Reader(std::span<const char> bytes, const char (&magic)[4]) : m_bytes(bytes) {
        m_ok = bytes.size() >= 4 && std::memcmp(bytes.data(), magic, 4) == 0;
        // This lies past the end when the input is shorter than four bytes, but m_ok is then false
        // and need stops before it subtracts.
        m_at = 4;
    }
    uint8_t u8() {
        if (!need(1))
            return 0;
        return static_cast<uint8_t>(m_bytes[m_at++]);
    }
    uint64_t u64() {
        if (!need(8))
            return 0;
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i)
            value |= static_cast<uint64_t>(static_cast<uint8_t>(m_bytes[m_at + i])) << (8 * i);
        m_at += 8;
        return value;
    }
    int64_t i64() { return static_cast<int64_t>(u64()); }
    double real() { return std::bit_cast<double>(u64()); }
    std::string text() {
        uint64_t length = u64();
        if (!need(length))
            return {};
        std::string value(m_bytes.data() + m_at, length);
        m_at += length;
        return value;
    }
    bool finished() const { return m_ok && m_at == m_bytes.size(); }

private:
    // Compares with what is left instead of adding count to m_at: a claimed length near 2^64 would
    // wrap the sum and pass. Once false, m_ok stays false.
    bool need(uint64_t count) {
        m_ok = m_ok && count <= m_bytes.size() - m_at;
        return m_ok;
    }
    std::span<const char> m_bytes;
    size_t m_at = 0;
    bool m_ok = false;
};

} // namespace

std::string encode(const Request& request) {
    Writer out(requestMagic);
    out.u8(static_cast<uint8_t>(request.operation));
    out.i64(request.size);
    out.real(request.quality);
    out.i64(request.limits.maxPixels);
    out.i64(request.limits.maxSide);
    out.i64(request.limits.maxDurationSeconds);
    out.u8(request.sourceIsDescriptor ? 1 : 0);
    out.text(request.bytes);
    return out.take();
}

std::string encode(const Response& response) {
    Writer out(responseMagic);
    out.u8(static_cast<uint8_t>(response.status));
    out.i64(response.width);
    out.i64(response.height);
    out.text(response.mimeType);
    out.text(response.bytes);
    out.text(response.detail);
    out.i64(response.cpuMilliseconds);
    out.i64(response.durationMilliseconds);
    return out.take();
}

std::optional<Request> decodeRequest(std::span<const char> bytes) {
    Reader in(bytes, requestMagic);
    Request request;
    uint8_t operation = in.u8();
    request.size = in.i64();
    request.quality = in.real();
    request.limits.maxPixels = in.i64();
    request.limits.maxSide = in.i64();
    request.limits.maxDurationSeconds = in.i64();
    uint8_t source = in.u8();
    request.bytes = in.text();
    // Checked before the cast, so that request.operation holds only named values. An operation
    // added to the enum needs the upper bound raised here.
    if (!in.finished() || operation < 1 || operation > 6 || source > 1)
        return std::nullopt;
    request.operation = static_cast<Operation>(operation);
    request.sourceIsDescriptor = source == 1;
    return request;
}

std::optional<Response> decodeResponse(std::span<const char> bytes) {
    Reader in(bytes, responseMagic);
    Response response;
    uint8_t status = in.u8();
    response.width = in.i64();
    response.height = in.i64();
    response.mimeType = in.text();
    response.bytes = in.text();
    response.detail = in.text();
    response.cpuMilliseconds = in.i64();
    response.durationMilliseconds = in.i64();
    if (!in.finished() || status > 2)
        return std::nullopt;
    response.status = static_cast<Status>(status);
    return response;
}

} // namespace quorvel::DecoderProtocol
