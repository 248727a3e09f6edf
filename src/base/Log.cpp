/*
 * Builds one prefixed line from a format and its values and passes it to the current sink, an
 * atomic function pointer that can be swapped while other threads log.
 */
#include "base/Log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace quorvel::Log {

void writeToStandardError(std::string_view line) {
    static std::mutex lock;
    std::string text(line);
    text.push_back('\n');
    // Taken after the text is built, so the lock covers only the output.
    std::lock_guard guard(lock);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

namespace {
std::atomic<Sink> g_sink{writeToStandardError};
} // namespace

std::string format(std::string_view format, std::initializer_list<std::string_view> values) {
    std::string out;
    auto next = values.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        // Once the values run out, placeholders stay as written: "%@ %@" with "a" gives "a %@".
        // Surplus values are ignored.
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '@' && next != values.end()) {
            out.append(*next++);
            ++i;
        } else {
            out.push_back(format[i]);
        }
    }
    return out;
}

void write(std::string_view fmt, std::initializer_list<std::string_view> values) {
    g_sink.load()(std::string(prefix) + format(fmt, values));
}

void setSink(Sink sink) {
    g_sink = sink ? sink : writeToStandardError;
}

} // namespace quorvel::Log
