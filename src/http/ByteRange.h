#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::ByteRange {

// What a Range header asks of a body of known size. Only one range of bytes is served; a header that
// is malformed, names another unit or lists several ranges is ignored and the whole body is sent.
struct Resolved {
    enum class Kind { whole, partial, unsatisfiable };
    Kind kind = Kind::whole;
    uint64_t first = 0;
    uint64_t length = 0;
};

Resolved resolve(std::optional<std::string_view> header, uint64_t size);

// Whether a Range may be honoured under an If-Range header, for a body whose strong entity tag is `etag`
// (quoted): yes without the header, or when it names that tag exactly. A date, a weak tag or another tag
// means the body may have changed, and the whole of it is sent.
bool rangeAllowed(std::optional<std::string_view> ifRange, std::string_view etag);

} // namespace quorvel::ByteRange
