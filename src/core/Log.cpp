/*
 * Fills "%@" placeholders and hands the finished line to the system log.
 */
#include "core/Log.h"

#include "platform/SystemLog.h"

namespace quorvel::Log {

std::string format(std::string_view format, std::initializer_list<std::string_view> values) {
    std::string out;
    auto next = values.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        // With no value left, "%@" stays in the text as it is. Inserted values are not scanned, so
        // a "%@" inside one is kept.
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
    platform::systemLog(format(fmt, values));
}

} // namespace quorvel::Log
