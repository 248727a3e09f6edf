/*
 * Runs ImageTranscoder against real decoder processes and checks what a request gets when its
 * decoder is killed, overruns its deadline, meets an oversized picture or has idled away. The
 * tests write their pictures to the fixture's temporary directory. Where a decoder must be caught
 * in the middle of a request, the call runs on a std::async thread while the test thread polls the
 * pool for the process id. Failures are matched by error code and often by a fragment of the
 * description too, so rewording those messages breaks tests here. The sandbox test bypasses the
 * pool and starts the decoder executable directly.
 */
#include "media/ImageTranscoder.h"
#include "platform/ChildChannel.h"
#include "sample/SampleFiles.h"
#include "support/TempDirectory.h"
#include "support/TestDecoders.h"
#include "support/TestImages.h"

#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

// Compares category as well as number, so an error of another category that happens to share the
// value does not match.
bool isFailure(const Error& error, ImageTranscoder::Failure failure) {
    return error.code() == std::error_code(int(failure), ImageTranscoder::failureCategory());
}

// A pool whose decoders never answer a picture that starts with "QUORVEL-STALL".
class DecoderProcessTest : public ::testing::Test {
protected:
    // Ordinary pictures are still converted by these decoders, so one transcoder can serve a
    // stalled request and then a real one.
    static DecoderPool::Options stalling() {
        auto options = test::decoderOptions();
        options.extraArguments = {"--stall"};
        return options;
    }
    std::string photo() {
        std::string path = dir.file("photo.png");
        sample::SampleFiles::picture(400, 300, 1).write_to_file(path.c_str());
        return path;
    }
    std::string stallFile() {
        std::string path = dir.file("stall.png");
        test::writeWholeFile(path, "QUORVEL-STALL and nothing more");
        return path;
    }
    // Polls for at most about 5 s (500 × 10 ms) and may still return an empty list, so callers
    // assert the size before they use pids[0].
    static std::vector<int> awaitDecoders(DecoderPool& pool) {
        for (int i = 0; i < 500 && pool.processIds().empty(); ++i)
            std::this_thread::sleep_for(10ms);
        return pool.processIds();
    }
    // Signal 0 delivers nothing and only tests that the process exists. An exited child that was
    // not yet reaped still counts as alive, so false means reaped too.
    static bool alive(int pid) { return ::kill(pid, 0) == 0; }
    test::TempDirectory dir;
};

// The stalled picture is never answered, so it is the kill that ends the request, and the
// description has to name signal 9, which is SIGKILL.
TEST_F(DecoderProcessTest, AKilledDecoderFailsOnlyItsRequestAndTheNextGetsAFreshOne) {
    ImageTranscoder transcoder(stalling(), {});
    std::string stall = stallFile();
    auto pending = std::async(std::launch::async, [&] { return transcoder.jpeg(stall, 1600, 0.82); });
    auto pids = awaitDecoders(transcoder.decoders());
    ASSERT_EQ(pids.size(), 1u);
    std::this_thread::sleep_for(100ms); // the decoder holds the request
    ::kill(pids[0], SIGKILL);
    auto failed = pending.get();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(isFailure(failed.error(), ImageTranscoder::Failure::decoderFailed));
    EXPECT_NE(failed.error().description().find("killed by signal 9"), std::string::npos)
        << failed.error().description();

    auto next = transcoder.jpeg(photo(), 200, 0.82);
    // Two layers are checked: the Result says whether the conversion failed, the optional inside
    // it whether the file was a picture at all.
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(test::decoded(**next).width(), 200);
    auto fresh = transcoder.decoders().processIds();
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh[0], pids[0]);

    // Killed while it waited for work: the next request is not handed to it.
    ::kill(fresh[0], SIGKILL);
    // Sending the signal does not wait for the death, so this pause lets it take effect before the
    // next request arrives.
    std::this_thread::sleep_for(200ms);
    auto afterIdleDeath = transcoder.jpeg(photo(), 200, 0.82);
    EXPECT_TRUE(afterIdleDeath && *afterIdleDeath);
}

TEST_F(DecoderProcessTest, ADecoderPastTheDeadlineIsKilled) {
    auto options = stalling();
    options.deadline = 1500ms; // past a stall, and not past a fresh decoder on a busy machine
    ImageTranscoder transcoder(options, {});
    std::string stall = stallFile();
    auto pending = std::async(std::launch::async, [&] { return transcoder.jpeg(stall, 1600, 0.82); });
    // The process id is taken while the request still runs, because it is needed after the pool
    // has dropped that decoder.
    auto pids = awaitDecoders(transcoder.decoders());
    ASSERT_EQ(pids.size(), 1u);
    auto failed = pending.get();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(isFailure(failed.error(), ImageTranscoder::Failure::decoderFailed));
    EXPECT_NE(failed.error().description().find("longer than 1500 ms"), std::string::npos)
        << failed.error().description();
    // Checked without polling, so the decoder must be reaped before its failure reaches the
    // caller.
    EXPECT_FALSE(alive(pids[0])) << "killed and reaped";
    auto next = transcoder.dimensions(photo());
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, (ImageTranscoder::Dimensions{400, 300}));
}

// Refused from the header, whichever operation and source: nothing that size is ever decoded.
TEST_F(DecoderProcessTest, PicturesOverTheLimitsAreRefusedNamingTheLimit) {
    std::string claims = dir.file("claims.png");
    test::writeWholeFile(claims, test::claimingPNG(100000, 100000));
    // A real PNG of 120 megapixels that compresses to almost nothing.
    std::string bomb = dir.file("bomb.png");
    // 12000 × 10000 is 120 megapixels with both sides under 16384, so only the megapixel limit can
    // refuse it.
    test::writeWholeFile(bomb,
                         test::encodedAs(vips::VImage::black(12000, 10000).cast(VIPS_FORMAT_UCHAR), ".png"));
    ASSERT_LT(test::readWholeFile(bomb).size(), 1u << 20);
    std::string small = dir.file("small.png");
    test::writeWholeFile(small, test::claimingPNG(3000, 2000));

    ImageTranscoder transcoder(test::decoderOptions(), {});
    // The 3000 × 2000 claim breaks both of these limits (6 megapixels over 5, side 3000 over
    // 2500). The case expects the side to be named, so the side has to be tested first.
    ImageTranscoder strict(test::decoderOptions(), {.maxMegapixels = 5, .maxSide = 2500});
    struct Case {
        const char* name;
        ImageTranscoder& transcoder;
        std::string path;
        const char* limit;
    } cases[] = {
        {"100000 × 100000", transcoder, claims, "over the limit of 16384 pixels a side"},
        {"decompression bomb", transcoder, bomb, "over the limit of 100 megapixels"},
        {"side setting", strict, small, "over the limit of 2500 pixels a side"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Brings results of different types down to an optional error, so one loop can check both
        // operations. A success becomes an empty optional and fails the assertion below.
        auto errorOf = [](const auto& result) { return result ? std::optional<Error>() : result.error(); };
        for (const auto& error :
             {errorOf(c.transcoder.dimensions(c.path)), errorOf(c.transcoder.jpeg(c.path, 1600, 0.82))}) {
            ASSERT_TRUE(error);
            EXPECT_TRUE(isFailure(*error, ImageTranscoder::Failure::tooLarge));
            EXPECT_NE(error->description().find(c.limit), std::string::npos) << error->description();
        }
        // Bytes in memory have no path to look up, so this shows the limits hold for that source
        // as well.
        auto fromMemory =
            c.transcoder.avatar(ImageTranscoder::ImageSource::data(test::readWholeFile(c.path)), 256);
        ASSERT_FALSE(fromMemory);
        EXPECT_TRUE(isFailure(fromMemory.error(), ImageTranscoder::Failure::tooLarge));
    }
    // Guards against a strict transcoder that refuses everything: 400 × 300 is well inside both
    // limits.
    auto within = strict.dimensions(photo());
    ASSERT_TRUE(within && *within) << "a picture within the limits is still made";
}

// Large WebPs under the filter: one big enough that the image library would spill it to a temporary file
// converts in memory, and one whose header claims more than the decoder's memory holds is refused as too
// large from that header instead of being served raw.
TEST_F(DecoderProcessTest, LargeWebPsConvertOrAreRefusedAsTooLarge) {
    // 36 megapixels, which is within the default limits, so this one has to be converted and not
    // refused.
    std::string big = dir.file("big.webp");
    test::writeWholeFile(
        big, test::encodedAs(vips::VImage::black(6000, 6000).cast(VIPS_FORMAT_UCHAR), ".webp[lossless]"));
    std::string claims = dir.file("claims.webp");
    // Each side is one pixel under the 16384 limit, so the side check lets it pass, but the claim
    // comes to about 268 megapixels.
    test::writeWholeFile(claims, test::claimingWebP(16383, 16383));

    ImageTranscoder transcoder(test::decoderOptions(), {});
    auto bytes = transcoder.jpeg(big, 1600, 0.82);
    ASSERT_TRUE(bytes) << bytes.error().description();
    ASSERT_TRUE(*bytes);
    EXPECT_EQ(test::decoded(**bytes).width(), 1600);

    auto refused = transcoder.jpeg(claims, 1600, 0.82);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(isFailure(refused.error(), ImageTranscoder::Failure::tooLarge))
        << refused.error().description();
    EXPECT_NE(refused.error().description().find("16383 × 16383 pixels"), std::string::npos)
        << refused.error().description();
    // A refusal must leave the transcoder able to serve the next picture.
    auto after = transcoder.dimensions(photo());
    ASSERT_TRUE(after && *after);
}

// The filter is on: a decoder told to make one forbidden call once confined is ended by the system.
TEST(DecoderSandbox, AForbiddenCallEndsTheDecoder) {
    for (const char* call : {"open", "socket", "early-thread"}) {
        SCOPED_TRACE(call);
        auto decoder = platform::ChildProcess::start(QUORVEL_DECODER_PATH, {"--attempt", call});
        ASSERT_TRUE(decoder) << decoder.error().description();
        // SIGSYS is the signal for a bad system call. A decoder that exited by itself or died of
        // another signal would give a different text.
        EXPECT_EQ((*decoder)->ending(),
                  "was killed by signal " + std::to_string(SIGSYS) + " (" + strsignal(SIGSYS) + ")");
    }
}

TEST_F(DecoderProcessTest, RequestsBeyondThePoolWaitAndIdleDecodersGo) {
    auto options = test::decoderOptions();
    options.size = 2;
    options.keepWarm = 200ms;
    ImageTranscoder transcoder(options, {});
    std::string path = photo();
    // With six requests and two decoders, at least four have to wait or reuse a decoder, and all
    // six must still be answered.
    std::vector<std::future<Result<std::optional<std::string>>>> pending;
    for (int i = 0; i < 6; ++i)
        pending.push_back(std::async(std::launch::async, [&] { return transcoder.jpeg(path, 100, 0.82); }));
    size_t most = 0;
    for (auto& p : pending) {
        most = std::max(most, transcoder.decoders().processIds().size());
        auto bytes = p.get();
        ASSERT_TRUE(bytes && *bytes);
    }
    EXPECT_LE(most, 2u);
    EXPECT_LE(transcoder.decoders().processIds().size(), 2u);
    // Allows about 2 s for a keep-warm time of 200 ms, so a slow machine does not fail the test.
    for (int i = 0; i < 200 && !transcoder.decoders().processIds().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(transcoder.decoders().processIds().empty()) << "idle past the keep-warm time";
    // The pool is empty by now, so this request has to start a decoder again.
    auto again = transcoder.jpeg(path, 100, 0.82);
    EXPECT_TRUE(again && *again);

    auto missing = test::decoderOptions();
    missing.executable = "";
    // When no decoder can be started the answer is an error, not the empty optional that stands
    // for a file that is no picture.
    auto none = ImageTranscoder(missing, {}).jpeg(path, 100, 0.82);
    ASSERT_FALSE(none);
    EXPECT_TRUE(isFailure(none.error(), ImageTranscoder::Failure::decoderFailed));
}

} // namespace
