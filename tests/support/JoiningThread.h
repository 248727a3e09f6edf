#pragma once

#include <thread>
#include <utility>

namespace quorvel::test {

// A thread that is joined when it goes out of scope, also when an assertion leaves the test early: what
// std::jthread does, which libc++ before release 20 (and so Apple's toolchain) offers only as experimental.
class JoiningThread {
public:
    template <class Function>
    explicit JoiningThread(Function&& function) : m_thread(std::forward<Function>(function)) {}
    JoiningThread(JoiningThread&&) noexcept = default;
    JoiningThread& operator=(JoiningThread&&) = delete;
    ~JoiningThread() {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
};

} // namespace quorvel::test
