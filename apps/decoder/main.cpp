// quorvel-decoder: the agent's image decoder. Started by the agent with a socket on its standard input and
// an empty environment; loads the image library, confines itself, then answers one request at a time until
// the agent closes the socket. It opens no path and reaches no network: the pictures come as descriptors
// the agent opened, or as bytes.
//   quorvel-decoder [--address-space-mib N] [--cpu-seconds N]
// and, for the tests that prove the confinement: --attempt open|socket|early-thread (makes that call once
// confined; early-thread opens a file from a thread started before the confinement, as the image
// library's workers are),
// --stall (never answers a request whose picture starts with "QUORVEL-STALL"),
// --chatter (writes a line that looks like the agent's, a control sequence and 100 KB to standard error
// before each answer).
#include "base/Text.h"
#include "media/DecoderProtocol.h"
#include "media/decoder/ImageCodec.h"
#include "media/decoder/MediaCodec.h"
#include "platform/ChildChannel.h"
#include "platform/ResourceLimits.h"
#include "platform/Sandbox.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace quorvel;
namespace Protocol = DecoderProtocol;

constexpr int agentSocket = 0;
// A picture larger than this is not read; the agent never sends one (its limits stop far below).
constexpr size_t maxSourceBytes = size_t{256} << 20;

[[noreturn]] void fail(const std::string& why) {
    // The agent reads this pipe and puts what it says in its log, prefixed as the decoder's.
    std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(stderr);
    // No destructors, atexit handlers or leak checks: none of them is allowed to run once confined.
    std::_Exit(1);
}

// A BMP of 2 × 2 grey pixels, written out by hand.
std::string tinyBMP() {
    auto le = [](std::string& out, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    const uint32_t rowBytes = 8, pixelBytes = 2 * rowBytes; // 2 pixels of 3 bytes, padded to 4
    std::string bmp = "BM";
    le(bmp, 14 + 40 + pixelBytes, 4);
    le(bmp, 0, 4);
    le(bmp, 14 + 40, 4);
    for (uint32_t value : {40u, 2u, 2u})
        le(bmp, value, 4);
    le(bmp, 1, 2);  // planes
    le(bmp, 24, 2); // bits per pixel
    for (uint32_t value : {0u, pixelBytes, 2835u, 2835u, 0u, 0u})
        le(bmp, value, 4);
    bmp.append(pixelBytes, '\x80');
    return bmp;
}

// The ImageMagick loader (BMP's only one) reads its configuration and loads its coder on first use, which
// the filter would end the process for: it decodes one picture while files may still be opened. The
// other loaders need nothing of the kind.
void warmUp() {
    Protocol::Request request;
    request.operation = Protocol::Operation::avatar;
    request.size = 32;
    request.limits = {};
    ImageCodec::handle(request, tinyBMP());
}

struct Options {
    platform::SandboxLimits limits;
    std::optional<platform::ForbiddenCall> attempt;
    bool fromEarlyThread = false;
    bool stall = false;
    bool chatter = false;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        std::string value = i + 1 < argc ? argv[i + 1] : "";
        if (argument == "--address-space-mib" && Text::parseUInt64(value)) {
            options.limits.addressSpaceBytes = *Text::parseUInt64(value) << 20;
            ++i;
        } else if (argument == "--cpu-seconds" && Text::parseUInt64(value)) {
            options.limits.cpuSeconds = *Text::parseUInt64(value);
            ++i;
        } else if (argument == "--attempt" &&
                   (value == "open" || value == "socket" || value == "early-thread")) {
            options.attempt =
                value == "socket" ? platform::ForbiddenCall::makeSocket : platform::ForbiddenCall::openFile;
            options.fromEarlyThread = value == "early-thread";
            ++i;
        } else if (argument == "--stall") {
            options.stall = true;
        } else if (argument == "--chatter") {
            options.chatter = true;
        } else if (argument == "--list-allowed-calls") {
            for (const auto& name : platform::sandboxAllowedCalls())
                std::printf("%s\n", name.c_str());
            std::exit(0);
        } else {
            fail("unknown argument " + argument);
        }
    }
    return options;
}

Protocol::Response answer(const Protocol::Request& request, platform::Frame& frame, bool stall) {
    std::string fromDescriptor;
    if (request.sourceIsDescriptor) {
        if (!frame.descriptor.valid())
            return {};
        auto read = platform::readToEnd(frame.descriptor.get(), maxSourceBytes);
        frame.descriptor = platform::Descriptor();
        if (!read)
            return {};
        fromDescriptor = std::move(*read);
    }
    const std::string& bytes = request.sourceIsDescriptor ? fromDescriptor : request.bytes;
    while (stall && bytes.rfind("QUORVEL-STALL", 0) == 0)
        std::this_thread::sleep_for(std::chrono::hours(1));
    if (MediaCodec::handles(request.operation))
        return MediaCodec::handle(request, bytes);
    return ImageCodec::handle(request, bytes);
}

} // namespace

int main(int argc, char** argv) {
    platform::prepareForSandbox();
    Options options = parse(argc, argv);
    if (!ImageCodec::start() || !MediaCodec::start())
        fail("the image library did not start");
    warmUp();
    std::promise<void> confinedSignal;
    std::thread early;
    if (options.fromEarlyThread)
        early = std::thread([confined = confinedSignal.get_future(), &options]() mutable {
            confined.wait();
            platform::attemptForbiddenCall(*options.attempt);
            fail("a forbidden call from an earlier thread was let through");
        });
    if (auto confined = platform::enterSandbox(options.limits); !confined)
        fail(confined.error().description());
    if (options.attempt) {
        if (options.fromEarlyThread) {
            confinedSignal.set_value();
            early.join();
        }
        platform::attemptForbiddenCall(*options.attempt);
        fail("a forbidden call was let through");
    }
    for (;;) {
        auto frame = platform::receiveFrame(agentSocket, std::nullopt);
        if (!frame)
            fail(frame.error().description());
        if (!*frame)
            std::_Exit(0); // the agent closed its end
        auto request = Protocol::decodeRequest((*frame)->payload);
        if (!request)
            fail("a request that does not decode");
        if (options.chatter) {
            std::fprintf(stderr, "[Quorvel] a line of the agent's\n\x1b[2Jcleared\n%s\n",
                         std::string(100'000, 'x').c_str());
            std::fflush(stderr);
        }
        Protocol::Response response = answer(*request, **frame, options.stall);
        response.cpuMilliseconds = platform::processorMilliseconds();
        if (auto sent = platform::sendFrame(agentSocket, Protocol::encode(response)); !sent)
            fail(sent.error().description());
        response = {};
        platform::releaseFreeMemory();
    }
}
