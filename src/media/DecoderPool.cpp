/*
 * Runs requests in a limited set of child processes and reuses those that stay healthy. run()
 * takes a decoder from acquire(), sends one frame, waits for one answer, then passes the decoder
 * to release() for reuse or to retire() to end it. m_mutex guards the idle list, the busy process
 * ids, the stop flag and m_alive, which counts idle and busy decoders together with those being
 * started. A background thread ends decoders that have been idle too long.
 */
#include "media/DecoderPool.h"

#include "base/Log.h"
#include "platform/ChildChannel.h"
#include "platform/SystemInfo.h"

#include <algorithm>
#include <cstdlib>

namespace quorvel {

namespace {

// Whole seconds are shown as seconds and the rest as milliseconds: 30000 gives "30 s", 1500 gives
// "1500 ms".
std::string durationText(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0)
        return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

} // namespace

struct DecoderPool::Decoder {
    std::unique_ptr<platform::ChildProcess> process;
    std::chrono::steady_clock::time_point lastUsed;
};

// hardware_concurrency() may return 0 when the count is unknown, and the clamp makes that 1. 6
// gives 3, and 16 gives 4.
size_t DecoderPool::defaultSize() {
    return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

std::optional<std::string> DecoderPool::findDecoder() {
    if (const char* named = std::getenv("QUORVEL_DECODER"); named && *named)
        return std::string(named);
    return platform::companionExecutable("quorvel-decoder");
}

// The thread wakes about every half keepWarm, so with 60 s an idle decoder is gone roughly 90 s
// after its last use at the latest. The 10 ms floor stops a tiny keepWarm from spinning. The lock
// is dropped around expireIdle(), which takes the same non-recursive mutex.
DecoderPool::DecoderPool(Options options) : m_options(std::move(options)) {
    m_expiry = std::thread([this] {
        std::unique_lock lock(m_mutex);
        while (!m_stopped) {
            m_stopping.wait_for(lock, std::max(m_options.keepWarm / 2, std::chrono::milliseconds(10)));
            lock.unlock();
            expireIdle();
            lock.lock();
        }
    });
}

// Only the expiry thread is waited for, so no run() may still be in progress. The idle decoders
// end with the local vector, after the join and outside the lock.
DecoderPool::~DecoderPool() {
    std::vector<std::unique_ptr<Decoder>> idle;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        idle.swap(m_idle);
    }
    m_stopping.notify_all();
    m_freed.notify_all();
    m_expiry.join();
}

void DecoderPool::expireIdle() {
    std::vector<std::unique_ptr<Decoder>> expired;
    {
        std::lock_guard lock(m_mutex);
        auto now = std::chrono::steady_clock::now();
        auto stale = [&](const std::unique_ptr<Decoder>& d) {
            return now - d->lastUsed >= m_options.keepWarm;
        };
        // Moving a decoder out leaves a null entry, which the erase below removes.
        for (auto& decoder : m_idle)
            if (stale(decoder))
                expired.push_back(std::move(decoder));
        std::erase(m_idle, nullptr);
        m_alive -= expired.size();
    }
    // Killed and reaped outside the lock.
    expired.clear();
}

// Waits for an idle decoder or for room to start one, and lists the result in m_busy. The most
// recently released decoder is taken first, so surplus ones stay idle long enough to expire.
Result<std::unique_ptr<DecoderPool::Decoder>> DecoderPool::acquire() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_freed.wait(lock, [&] { return m_stopped || !m_idle.empty() || m_alive < m_options.size; });
        if (m_stopped)
            return Error("The image decoders are stopping.");
        if (m_idle.empty())
            break;
        auto decoder = std::move(m_idle.back());
        m_idle.pop_back();
        // One that ended while it waited (killed from outside) is not handed a request it would fail.
        if (decoder->process->running()) {
            m_busy.push_back(decoder->process->processId());
            return decoder;
        }
        --m_alive;
    }
    // The place is claimed before the lock is dropped, so callers arriving during the start cannot
    // take the pool past its size. Each failure below has to go through fail(), which returns the
    // place and wakes a waiter.
    ++m_alive;
    lock.unlock();
    auto fail = [&](Error error) -> Result<std::unique_ptr<Decoder>> {
        std::lock_guard relock(m_mutex);
        --m_alive;
        m_freed.notify_one();
        return error;
    };
    if (m_options.executable.empty())
        return fail(Error("The image decoder quorvel-decoder was not found beside the agent."));
    std::vector<std::string> arguments{"--address-space-mib", std::to_string(m_options.addressSpaceMiB),
                                       "--cpu-seconds", std::to_string(m_options.cpuSeconds)};
    arguments.insert(arguments.end(), m_options.extraArguments.begin(), m_options.extraArguments.end());
    auto process = platform::ChildProcess::start(m_options.executable, arguments);
    if (!process)
        return fail(process.error());
    auto decoder = std::make_unique<Decoder>();
    decoder->process = std::move(*process);
    lock.lock();
    m_busy.push_back(decoder->process->processId());
    return decoder;
}

// Idle time counts from here, the end of a request. When the pool has stopped, the decoder is not
// kept and ends with the parameter, after the lock is released.
void DecoderPool::release(std::unique_ptr<Decoder> decoder) {
    decoder->lastUsed = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(m_mutex);
        std::erase(m_busy, decoder->process->processId());
        if (!m_stopped) {
            m_idle.push_back(std::move(decoder));
            m_freed.notify_one();
            return;
        }
        --m_alive;
    }
}

// The process ends before its place is given back, so a replacement does not run beside it. Its id
// is read first because reset() destroys the object holding it.
void DecoderPool::retire(std::unique_ptr<Decoder> decoder) {
    int pid = decoder->process->processId();
    decoder.reset();
    std::lock_guard lock(m_mutex);
    std::erase(m_busy, pid);
    --m_alive;
    m_freed.notify_one();
}

std::vector<int> DecoderPool::processIds() const {
    std::lock_guard lock(m_mutex);
    std::vector<int> ids = m_busy;
    for (const auto& decoder : m_idle)
        ids.push_back(decoder->process->processId());
    return ids;
}

Result<DecoderProtocol::Response> DecoderPool::run(const DecoderProtocol::Request& request,
                                                   const platform::Descriptor* source) {
    auto acquired = acquire();
    if (!acquired)
        return acquired.error();
    std::unique_ptr<Decoder> decoder = std::move(*acquired);
    platform::ChildProcess& process = *decoder->process;
    // The sentence is finished before retire(), which destroys the process that the reference
    // points to.
    auto failed = [&](const std::string& what) -> Result<DecoderProtocol::Response> {
        process.kill();
        std::string sentence = what + " (the decoder " + process.ending() + ").";
        Log::write("%@", {sentence});
        retire(std::move(decoder));
        return Error(sentence);
    };

    // A fixed point in time, so whatever the sending takes is deducted from the wait for the
    // answer.
    auto deadline = std::chrono::steady_clock::now() + m_options.deadline;
    if (auto sent = platform::sendFrame(process.socket(), DecoderProtocol::encode(request),
                                        source ? source->get() : -1);
        !sent)
        return failed("The image decoder could not be given the picture");
    auto frame = platform::receiveFrame(process.socket(), deadline);
    if (!frame && frame.error().code() == std::errc::timed_out)
        return failed("The image decoder took longer than " + durationText(m_options.deadline) +
                      " and was stopped");
    if (!frame || !*frame)
        return failed("The image decoder stopped before it answered");
    auto response = DecoderProtocol::decodeResponse((*frame)->payload);
    if (!response)
        return failed("The image decoder gave an answer that does not decode");
    // Replaces a working decoder before its processor limit could end it in the middle of a
    // request. With 600 s the threshold is 600 * 500 = 300000 ms, half the allowance. The cast
    // turns a negative count into a huge one, so that decoder is replaced too.
    if (static_cast<uint64_t>(response->cpuMilliseconds) > m_options.cpuSeconds * 500)
        retire(std::move(decoder));
    else
        release(std::move(decoder));
    return std::move(*response);
}

} // namespace quorvel
