#include "base/UTF8.h"
#include "http/HTTPParser.h"

#include <cstdint>
#include <cstdlib>

using namespace quorvel;

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

void check(std::string_view buffer, size_t maxBodyBytes) {
    HTTPParser::Result result = HTTPParser::parse(buffer, maxBodyBytes);
    if (!result.parsed)
        return;
    const HTTPRequest& request = result.parsed->request;
    require(!result.failure);
    require(result.parsed->consumed <= buffer.size());
    require(request.body.size() <= maxBodyBytes);
    // Everything but the body ends up in JSON answers and logs, which need UTF-8.
    require(UTF8::isValid(request.method) && UTF8::isValid(request.path));
    for (const auto& [name, value] : request.headers)
        require(UTF8::isValid(name) && UTF8::isValid(value));
    for (const auto& [name, value] : request.query)
        require(UTF8::isValid(name) && UTF8::isValid(value));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view buffer(reinterpret_cast<const char*>(data), size);
    check(buffer, 1 << 20);
    check(buffer, 8);
    return 0;
}
