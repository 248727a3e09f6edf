#pragma once

#include "base/Result.h"
#include "media/DecoderProtocol.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {

namespace platform {
class ChildProcess;
class Descriptor;
} // namespace platform

// Who asks for a decoder: requests of one client share its part of the pool.
struct DecoderRequester {
    std::string client;
    bool background = false;
};

// The decoder processes (quorvel-decoder): started on first need, kept warm a while, one request at a time
// each, at most `size` at once. Requests are served first come, first served, except that one client holds
// at most its share of the decoders while others wait, and background work (pictures prepared before
// anyone asked) takes at most one decoder, and only while no one else waits. A decoder that dies, answers
// nonsense or runs past the deadline is killed and fails only the request it was serving; the next request
// starts a fresh one.
class DecoderPool {
public:
    struct Options {
        // The decoder's executable; empty when none was found (every request then fails).
        std::string executable;
        size_t size = defaultSize();
        // Counted only while the agent could run: a process stopped (a Mac asleep, a debugger) does not
        // spend a decoder's time.
        std::chrono::milliseconds deadline{30'000};
        uint64_t addressSpaceMiB = 1024;
        // Processor seconds a decoder may use in its life; it is replaced after half of them.
        uint64_t cpuSeconds = 600;
        // How long an idle decoder stays.
        std::chrono::milliseconds keepWarm{60'000};
        // Given to every decoder after the limits (the tests' modes).
        std::vector<std::string> extraArguments;
    };

    using Requester = DecoderRequester;

    // Why a request failed, beyond its sentence: what became of the decoder.
    enum class Failure { noDecoder = 1, didNotStart, died, timedOut, nonsense, stopping };
    static const std::error_category& failureCategory();

    // One decoder per two cores, at least one and at most four.
    static size_t defaultSize();
    // $QUORVEL_DECODER when set, else quorvel-decoder beside the running program.
    static std::optional<std::string> findDecoder();

    explicit DecoderPool(Options options);
    ~DecoderPool();
    DecoderPool(const DecoderPool&) = delete;
    DecoderPool& operator=(const DecoderPool&) = delete;

    // The decoder's answer, with `source` handed over beside the request when given. Fails with a sentence
    // that says what became of the decoder, its code one of `Failure`.
    Result<DecoderProtocol::Response> run(const DecoderProtocol::Request& request,
                                          const platform::Descriptor* source,
                                          const Requester& requester = {});

    // The decoders alive now, for the tests that kill one.
    std::vector<int> processIds() const;
    // How many decoders one client may hold while others wait.
    size_t sharePerClient() const;

private:
    struct Decoder;
    struct Waiter;
    Result<std::unique_ptr<Decoder>> acquire(const Requester& requester);
    void release(std::unique_ptr<Decoder> decoder, const Requester& requester);
    void retire(std::unique_ptr<Decoder> decoder, const Requester& requester);
    void endUse(const Requester& requester);
    // Hands free decoders (or room for a new one) to the waiters that may have them; under the lock.
    void dispatch();
    void tendIdle();
    Error failure(Failure kind, const std::string& sentence);
    void logOutput(Decoder& decoder);

    const Options m_options;
    mutable std::mutex m_mutex;
    std::condition_variable m_granted;
    std::condition_variable m_stopping;
    std::vector<std::unique_ptr<Decoder>> m_idle;
    std::vector<int> m_busy;
    std::list<Waiter*> m_waiting;
    std::map<std::string, size_t> m_inUse;
    size_t m_backgroundInUse = 0;
    size_t m_alive = 0;
    bool m_stopped = false;
    std::set<Failure> m_logged;
    std::thread m_tending;
};

} // namespace quorvel
