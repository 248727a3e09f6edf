#pragma once

// How a failing comparison prints a time: its count since the clock's epoch. GoogleTest would otherwise use
// the standard library's operator<< for times, which libc++ (from release 17) writes through std::format of
// a floating-point value; Apple's libc++ has that only from macOS 13.3, so every test comparing times would
// fail to build for macOS 13. Included into every test source (tests/CMakeLists.txt). The overload sits in
// std::chrono because GoogleTest finds PrintTo beside the type it prints.
#include <chrono>
#include <ostream>

namespace std::chrono {

template <class Clock, class Duration>
void PrintTo(const time_point<Clock, Duration>& time, std::ostream* out) {
    *out << duration_cast<nanoseconds>(time.time_since_epoch()).count() << " ns since the clock's epoch";
}

} // namespace std::chrono
