#pragma once

#include "base/Result.h"
#include "media/DecoderProtocol.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {

namespace platform {
class ChildProcess;
class Descriptor;
} // namespace platform

// The image decoder processes (quorvel-decoder): started on first need, kept warm a while, one request at
// a time each, at most `size` at once with the callers beyond them waiting their turn. A decoder that dies,
// answers nonsense or runs past the deadline is killed and fails only the request it was serving; the next
// request starts a fresh one.
class DecoderPool {
public:
    struct Options {
        // The decoder's executable; empty when none was found (every request then fails).
        std::string executable;
        size_t size = defaultSize();
        std::chrono::milliseconds deadline{30'000};
        uint64_t addressSpaceMiB = 1024;
        // Processor seconds a decoder may use in its life; it is replaced after half of them.
        uint64_t cpuSeconds = 600;
        // How long an idle decoder stays.
        std::chrono::milliseconds keepWarm{60'000};
        // Given to every decoder after the limits (the tests' modes).
        std::vector<std::string> extraArguments;
    };

    // One decoder per two cores, at least one and at most four.
    static size_t defaultSize();
    // $QUORVEL_DECODER when set, else quorvel-decoder beside the running program.
    static std::optional<std::string> findDecoder();

    explicit DecoderPool(Options options);
    ~DecoderPool();
    DecoderPool(const DecoderPool&) = delete;
    DecoderPool& operator=(const DecoderPool&) = delete;

    // The decoder's answer, with `source` handed over beside the request when given. Fails with a sentence
    // that says what became of the decoder.
    Result<DecoderProtocol::Response> run(const DecoderProtocol::Request& request,
                                          const platform::Descriptor* source);

    // The decoders alive now, for the tests that kill one.
    std::vector<int> processIds() const;

private:
    struct Decoder;
    Result<std::unique_ptr<Decoder>> acquire();
    void release(std::unique_ptr<Decoder> decoder);
    void retire(std::unique_ptr<Decoder> decoder);
    void expireIdle();

    const Options m_options;
    mutable std::mutex m_mutex;
    std::condition_variable m_freed;
    std::condition_variable m_stopping;
    std::vector<std::unique_ptr<Decoder>> m_idle;
    std::vector<int> m_busy;
    size_t m_alive = 0;
    bool m_stopped = false;
    std::thread m_expiry;
};

} // namespace quorvel
