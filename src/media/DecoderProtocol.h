#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// The messages between the agent and its image decoder process: one request, one response, each a byte
// string the other side decodes without trusting it. Pure coding; the channel carries them framed.
namespace quorvel::DecoderProtocol {

// audio: a sound as Ogg Opus or M4A (AAC); poster: a video's first frame as an upright JPEG; video: a video
// re-encoded for browsers, at most `size` pixels high.
enum class Operation : uint8_t { dimensions = 1, jpeg = 2, avatar = 3, audio = 4, poster = 5, video = 6 };

// Refused from the header, before any pixel or sample is decoded.
struct Limits {
    int64_t maxPixels = 100'000'000;
    int64_t maxSide = 16384;
    // Sound and video longer than this are refused from their header.
    int64_t maxDurationSeconds = 4 * 3600;
    bool operator==(const Limits&) const = default;
};

struct Request {
    Operation operation = Operation::dimensions;
    // The longest side of a JPEG, or the side of a square picture.
    int64_t size = 0;
    double quality = 0;
    Limits limits{};
    // The image comes as a descriptor beside the message, or inline in `bytes`.
    bool sourceIsDescriptor = false;
    std::string bytes;
    bool operator==(const Request&) const = default;
};

enum class Status : uint8_t { ok = 0, notAnImage = 1, tooLarge = 2 };

struct Response {
    Status status = Status::notAnImage;
    int64_t width = 0;
    int64_t height = 0;
    std::string mimeType;
    std::string bytes;
    // Why a picture was refused, naming the limit.
    std::string detail;
    // The decoder's processor time so far, so that the agent retires it before its limit ends it.
    int64_t cpuMilliseconds = 0;
    // The length of a sound or video.
    int64_t durationMilliseconds = 0;
    bool operator==(const Response&) const = default;
};

std::string encode(const Request& request);
std::string encode(const Response& response);
// Absent unless the bytes are exactly one well-formed message.
std::optional<Request> decodeRequest(std::span<const char> bytes);
std::optional<Response> decodeResponse(std::span<const char> bytes);

} // namespace quorvel::DecoderProtocol
