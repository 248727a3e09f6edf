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

} // namespace quorvel::ByteRange
