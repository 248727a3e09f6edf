#pragma once

#include "base/JSONCoding.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

class HTTPStream;

struct HTTPResponse {
    // Bytes of a file, written from disk in chunks after the head instead of `body`.
    struct FileBody {
        std::string path;
        uint64_t offset = 0;
        uint64_t length = 0;
    };

    int status = 200;
    std::map<std::string, std::string> headers;
    std::string body;
    std::optional<FileBody> file;
    // When set, the response opens an event stream; the function gets the stream once the head is sent.
    std::function<void(std::shared_ptr<HTTPStream>)> streamHandler;

    static HTTPResponse json(const Json& value, int status = 200);
    // Any record with toJSON().
    template <class T> static HTTPResponse json(const T& value, int status = 200) requires requires {
        value.toJSON();
    }
    { return json(value.toJSON(), status); }
};

// The list envelope of every list endpoint.
template <class T> Json listResponse(const std::vector<T>& items) {
    return JSONObject().setList("items", items).set("count", static_cast<int64_t>(items.size())).json();
}

} // namespace quorvel
