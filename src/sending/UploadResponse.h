#pragma once

#include "base/JSONCoding.h"

#include <cstdint>
#include <string>

namespace quorvel {

// The answer to a stored upload: the token to send it with and the number of bytes stored.
struct UploadResponse {
    std::string token;
    int64_t bytes = 0;

    Json toJSON() const { return JSONObject().set("token", token).set("bytes", bytes).json(); }
};

} // namespace quorvel
