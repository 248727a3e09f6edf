#pragma once

#include "base/MainThread.h"

#include <functional>

namespace quorvel::test {

// A main thread for tests that do not look at what the service announces there: posted work is dropped.
class DiscardingMainThread : public MainThread {
public:
    void post(std::function<void()>) override {}
};

} // namespace quorvel::test
