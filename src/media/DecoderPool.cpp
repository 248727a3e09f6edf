/*
 * Runs each request on a child process borrowed from a bounded set. run borrows through acquire,
 * sends the request, waits for the answer in slices, and ends with release (the process idles for
 * the next request) or retire (it is ended). m_alive counts the places taken, be they idle, busy
 * or still starting, while m_inUse and m_backgroundInUse count who holds them; m_mutex guards all
 * three. Whatever frees a place or a decoder calls dispatch, which alone grants waiters. A
 * background thread ends decoders that idle too long or have died.
 */
#include "media/DecoderPool.h"

#include "base/Log.h"
#include "platform/ChildChannel.h"
#include "platform/SystemInfo.h"

#include <algorithm>
#include <cstdlib>

namespace quorvel {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string durationText(milliseconds duration) {
    if (duration.count() % 1000 == 0)
        return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

// How long one wait for an answer lasts before the time it took is counted: a wait that took much longer
// than asked means this process was stopped meanwhile, and only what was asked is counted.
constexpr milliseconds answerSlice{250};
constexpr milliseconds sliceSlack{100};

// What a decoder may put in the log: a few lines at a time, each short, of plain characters only, so that
// it can neither flood the log nor write a line that passes for the agent's own.
constexpr size_t outputPerLook = 2048;
constexpr size_t outputPerLife = 16384;
constexpr size_t outputLineBytes = 240;

std::string plainLine(std::string_view line) {
    std::string out;
    for (char c : line.substr(0, outputLineBytes)) {
        auto byte = static_cast<unsigned char>(c);
        out.push_back(byte >= 0x20 && byte < 0x7F ? c : '?');
    }
    if (line.size() > outputLineBytes)
        out += "...";
    return out;
}

class FailureCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "decoder"; }
    std::string message(int code) const override {
        switch (static_cast<DecoderPool::Failure>(code)) {
        case DecoderPool::Failure::noDecoder:
            return "no decoder was found";
        case DecoderPool::Failure::didNotStart:
            return "the decoder did not start";
        case DecoderPool::Failure::died:
            return "the decoder died";
        case DecoderPool::Failure::timedOut:
            return "the decoder ran past its deadline";
        case DecoderPool::Failure::nonsense:
            return "the decoder's answer did not decode";
        case DecoderPool::Failure::stopping:
            return "the decoders are stopping";
        }
        return "the decoder failed";
    }
};

} // namespace

// Has one owner at a time: m_idle, a Waiter or the thread serving a request. A thread that has
// moved it out may therefore use it without m_mutex.
struct DecoderPool::Decoder {
    std::unique_ptr<platform::ChildProcess> process;
    Clock::time_point lastUsed;
    size_t loggedBytes = 0;
};

// Lives on the stack of acquire while m_waiting holds a pointer to it, so it must leave the list
// before acquire returns: dispatch takes it out on granting, acquire itself when the pool stops.
struct DecoderPool::Waiter {
    Requester requester;
    bool granted = false;
    // The idle decoder handed over; none means room to start one.
    std::unique_ptr<Decoder> decoder;
};

const std::error_category& DecoderPool::failureCategory() {
    static const FailureCategory category;
    return category;
}

size_t DecoderPool::defaultSize() {
    // hardware_concurrency gives 0 when the count is unknown, which the clamp turns into 1. A
    // count of 6 gives 3, and 16 gives 4.
    return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

std::optional<std::string> DecoderPool::findDecoder() {
    if (const char* named = std::getenv("QUORVEL_DECODER"); named && *named)
        return std::string(named);
    return platform::companionExecutable("quorvel-decoder");
}

DecoderPool::DecoderPool(Options options) : m_options(std::move(options)) {
    m_tending = std::thread([this] {
        std::unique_lock lock(m_mutex);
        while (!m_stopped) {
            // While decoders idle, often enough that one killed meanwhile is reaped within a second.
            auto pause = std::max(m_options.keepWarm / 2, milliseconds(10));
            if (!m_idle.empty())
                pause = std::min<milliseconds>(pause, milliseconds(1000));
            // Waking early, by a notification or for no reason, only costs an extra look. A stop
            // that comes while the lock is dropped for tendIdle is still seen, since m_stopped is
            // read again under the lock.
            m_stopping.wait_for(lock, pause);
            lock.unlock();
            tendIdle();
            lock.lock();
        }
    });
}

// The idle decoders move to a local, so that they end after the tending thread is joined and
// without the lock held. m_stopped is set under the lock, so that no thread can miss it between
// its check and its wait.
DecoderPool::~DecoderPool() {
    std::vector<std::unique_ptr<Decoder>> idle;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        idle.swap(m_idle);
    }
    m_stopping.notify_all();
    m_granted.notify_all();
    m_tending.join();
}

size_t DecoderPool::sharePerClient() const {
    // One decoder is always left for someone else.
    return std::max<size_t>(1, m_options.size > 1 ? m_options.size - 1 : 1);
}

void DecoderPool::tendIdle() {
    std::vector<std::unique_ptr<Decoder>> ended;
    {
        std::lock_guard lock(m_mutex);
        auto now = Clock::now();
        for (auto& decoder : m_idle)
            if (now - decoder->lastUsed >= m_options.keepWarm || !decoder->process->running())
                ended.push_back(std::move(decoder));
        // Moving a decoder out left a null in m_idle, cleared here. The places must be given up
        // before dispatch runs, or it could take the pool for full.
        std::erase(m_idle, nullptr);
        m_alive -= ended.size();
        if (!ended.empty())
            dispatch();
    }
    // Killed and reaped outside the lock, after what they last said.
    for (auto& decoder : ended)
        logOutput(*decoder);
}

// Call with m_mutex held, after a change that frees something. A client at its share is passed
// over, not waited for: with size 4 the share is 3, so a client holding 3 stays queued while a
// later client, or background work, takes the fourth place.
void DecoderPool::dispatch() {
    bool handed = false;
    while (!m_waiting.empty() && (!m_idle.empty() || m_alive < m_options.size)) {
        // The first client's request within its share; background work only when none may go.
        auto chosen = std::find_if(m_waiting.begin(), m_waiting.end(), [&](const Waiter* w) {
            if (w->requester.background)
                return false;
            auto held = m_inUse.find(w->requester.client);
            return held == m_inUse.end() || held->second < sharePerClient();
        });
        if (chosen == m_waiting.end() && m_backgroundInUse == 0)
            chosen = std::find_if(m_waiting.begin(), m_waiting.end(),
                                  [](const Waiter* w) { return w->requester.background; });
        if (chosen == m_waiting.end())
            break;
        Waiter* waiter = *chosen;
        m_waiting.erase(chosen);
        if (waiter->requester.background)
            ++m_backgroundInUse;
        else
            ++m_inUse[waiter->requester.client];
        // The decoder released last goes first, so that those at the front can reach keepWarm and
        // end. With none idle, the place is counted now, before the process exists, so that
        // several grants in one pass cannot overrun size.
        if (!m_idle.empty()) {
            waiter->decoder = std::move(m_idle.back());
            m_idle.pop_back();
        } else {
            ++m_alive;
        }
        waiter->granted = true;
        handed = true;
    }
    // The waiters share one condition variable and each looks at its own granted flag; waking just
    // one might wake the wrong one.
    if (handed)
        m_granted.notify_all();
}

void DecoderPool::endUse(const Requester& requester) {
    if (requester.background) {
        --m_backgroundInUse;
        return;
    }
    auto held = m_inUse.find(requester.client);
    // A count that reaches zero is removed, so that m_inUse holds only clients being served and
    // does not grow with each client seen.
    if (held != m_inUse.end() && --held->second == 0)
        m_inUse.erase(held);
}

// Takes m_mutex itself, so it must not be called with the lock held. The code is never 0, which
// std::error_code reads as success, because Failure starts at 1.
Error DecoderPool::failure(Failure kind, const std::string& sentence) {
    bool first = false;
    {
        std::lock_guard lock(m_mutex);
        first = m_logged.insert(kind).second;
    }
    // Once per cause: a decoder that keeps failing must not write a line for every picture asked for.
    if (first)
        Log::write("%@ Later failures of this kind are not logged.", {sentence});
    return Error(sentence, std::error_code(int(kind), failureCategory()));
}

// Each line is charged at its full length plus its newline, even though the log gets it cut. The
// line that crosses outputPerLife is still written, followed by the closing notice, which comes
// once because later calls return at the top.
void DecoderPool::logOutput(Decoder& decoder) {
    std::string output = decoder.process->takeErrorOutput(outputPerLook);
    if (output.empty() || decoder.loggedBytes >= outputPerLife)
        return;
    std::string pid = std::to_string(decoder.process->processId());
    size_t start = 0;
    while (start < output.size() && decoder.loggedBytes < outputPerLife) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string_view line(output.data() + start, end - start);
        decoder.loggedBytes += line.size() + 1;
        if (!line.empty())
            Log::write("decoder %@ said: %@", {pid, plainLine(line)});
        start = end + 1;
    }
    if (decoder.loggedBytes >= outputPerLife)
        Log::write("decoder %@ said more, which is left out.", {pid});
}

Result<std::unique_ptr<DecoderPool::Decoder>> DecoderPool::acquire(const Requester& requester) {
    Waiter me{requester, false, nullptr};
    std::unique_lock lock(m_mutex);
    if (m_stopped)
        return Error("The image decoders are stopping.",
                     std::error_code(int(Failure::stopping), failureCategory()));
    m_waiting.push_back(&me);
    dispatch();
    m_granted.wait(lock, [&] { return me.granted || m_stopped; });
    if (!me.granted) {
        m_waiting.remove(&me);
        return Error("The image decoders are stopping.",
                     std::error_code(int(Failure::stopping), failureCategory()));
    }
    std::unique_ptr<Decoder> decoder = std::move(me.decoder);
    // One that ended while it idled (killed from outside) is not handed a request it would fail; its
    // place goes to a fresh one.
    if (decoder && !decoder->process->running()) {
        lock.unlock();
        logOutput(*decoder);
        decoder.reset();
        lock.lock();
    }
    if (decoder) {
        m_busy.push_back(decoder->process->processId());
        return decoder;
    }
    lock.unlock();
    // The granted place must go back, or the pool would stay one decoder smaller. The inner block
    // drops the lock before failure takes it again, since one thread cannot lock a std::mutex
    // twice.
    auto fail = [&](Failure kind, const std::string& sentence) -> Result<std::unique_ptr<Decoder>> {
        {
            std::lock_guard relock(m_mutex);
            --m_alive;
            endUse(requester);
            dispatch();
        }
        return failure(kind, sentence);
    };
    if (m_options.executable.empty())
        return fail(Failure::noDecoder, "The image decoder quorvel-decoder was not found beside the agent.");
    std::vector<std::string> arguments{"--address-space-mib", std::to_string(m_options.addressSpaceMiB),
                                       "--cpu-seconds", std::to_string(m_options.cpuSeconds)};
    arguments.insert(arguments.end(), m_options.extraArguments.begin(), m_options.extraArguments.end());
    auto process = platform::ChildProcess::start(m_options.executable, arguments);
    if (!process)
        return fail(Failure::didNotStart, process.error().description());
    decoder = std::make_unique<Decoder>();
    decoder->process = std::move(*process);
    lock.lock();
    m_busy.push_back(decoder->process->processId());
    return decoder;
}

void DecoderPool::release(std::unique_ptr<Decoder> decoder, const Requester& requester) {
    decoder->lastUsed = Clock::now();
    std::lock_guard lock(m_mutex);
    std::erase(m_busy, decoder->process->processId());
    endUse(requester);
    if (!m_stopped) {
        m_idle.push_back(std::move(decoder));
        // The tending thread looks more often while a decoder idles.
        if (m_idle.size() == 1)
            m_stopping.notify_all();
    } else {
        --m_alive;
    }
    dispatch();
}

// The pid is read first because m_busy is cleared after the decoder is gone. The process ends
// before its place is given up, so that its replacement does not run beside it.
void DecoderPool::retire(std::unique_ptr<Decoder> decoder, const Requester& requester) {
    int pid = decoder->process->processId();
    logOutput(*decoder);
    decoder.reset();
    std::lock_guard lock(m_mutex);
    std::erase(m_busy, pid);
    --m_alive;
    endUse(requester);
    dispatch();
}

std::vector<int> DecoderPool::processIds() const {
    std::lock_guard lock(m_mutex);
    std::vector<int> ids = m_busy;
    for (const auto& decoder : m_idle)
        ids.push_back(decoder->process->processId());
    return ids;
}

Result<DecoderProtocol::Response> DecoderPool::run(const DecoderProtocol::Request& request,
                                                   const platform::Descriptor* source,
                                                   const Requester& requester) {
    auto acquired = acquire(requester);
    if (!acquired)
        return acquired.error();
    std::unique_ptr<Decoder> decoder = std::move(*acquired);
    platform::ChildProcess& process = *decoder->process;
    // Failures from here on must pass through this, so that the place and the client's share are
    // given back. The sentence is built before retire, because process refers into the decoder
    // that retire destroys.
    auto failed = [&](Failure kind, const std::string& what) -> Result<DecoderProtocol::Response> {
        process.kill();
        std::string sentence = what + " (the decoder " + process.ending() + ").";
        retire(std::move(decoder), requester);
        return failure(kind, sentence);
    };

    if (auto sent = platform::sendFrame(process.socket(), DecoderProtocol::encode(request),
                                        source ? source->get() : -1);
        !sent)
        return failed(Failure::died, "The image decoder could not be given the picture");
    // The deadline counts only the time this process could run.
    milliseconds charged{0};
    for (;;) {
        milliseconds slice = std::min(answerSlice, m_options.deadline - charged);
        auto started = Clock::now();
        auto ready = platform::awaitReadable(process.socket(), slice);
        if (!ready)
            return failed(Failure::died, "The image decoder could not be waited for");
        if (*ready)
            break;
        auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
        // With a deadline of 30 s, a 250 ms slice that lasts an hour because the machine slept
        // adds 350 ms; one that lasts 260 ms adds 260.
        charged += std::min(waited, slice + sliceSlack);
        if (charged >= m_options.deadline)
            return failed(Failure::timedOut, "The image decoder took longer than " +
                                                 durationText(m_options.deadline) + " and was stopped");
    }
    // The answer has begun; the rest of it follows at once.
    auto frame = platform::receiveFrame(
        process.socket(), Clock::now() + std::max(m_options.deadline - charged, milliseconds(1000)));
    // An answer that began but did not end in time is a timeout, not a death. The next check would
    // also match it and report the wrong cause, so this one comes first.
    if (!frame && frame.error().code() == std::errc::timed_out)
        return failed(Failure::timedOut, "The image decoder took longer than " +
                                             durationText(m_options.deadline) + " and was stopped");
    if (!frame || !*frame)
        return failed(Failure::died, "The image decoder stopped before it answered");
    auto response = DecoderProtocol::decodeResponse((*frame)->payload);
    if (!response)
        return failed(Failure::nonsense, "The image decoder gave an answer that does not decode");
    logOutput(*decoder);
    // cpuSeconds * 500 is half the allowance in milliseconds: 600 s gives 300000, so a decoder
    // reporting 300001 is replaced. A negative report becomes a huge number in the cast and
    // retires the decoder too.
    if (static_cast<uint64_t>(response->cpuMilliseconds) > m_options.cpuSeconds * 500)
        retire(std::move(decoder), requester);
    else
        release(std::move(decoder), requester);
    return std::move(*response);
}

} // namespace quorvel
