#include "base/Log.h"
#include "media/ImageTranscoder.h"
#include "sample/SampleFiles.h"
#include "support/TempDirectory.h"
#include "support/TestDecoders.h"
#include "support/TestImages.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

using Answer = Result<std::optional<std::string>>;

bool ready(std::future<Answer>& pending) {
    return pending.wait_for(0s) == std::future_status::ready;
}

class DecoderPoolTest : public ::testing::Test {
protected:
    static DecoderPool::Options with(std::vector<std::string> arguments) {
        auto options = test::decoderOptions();
        options.extraArguments = std::move(arguments);
        return options;
    }
    std::string photo(const char* name = "photo.png", int width = 400) {
        std::string path = dir.file(name);
        sample::SampleFiles::picture(width, width * 3 / 4, 1).write_to_file(path.c_str());
        return path;
    }
    std::string stallFile(const char* name = "stall.png") {
        std::string path = dir.file(name);
        test::writeWholeFile(path, "QUORVEL-STALL and nothing more");
        return path;
    }
    static bool reaped(int pid) {
        // A zombie still answers kill(0); a reaped process does not exist.
        return ::kill(pid, 0) != 0;
    }
    test::TempDirectory dir;
};

// One client cannot hold every decoder: another client's picture is made while its requests still wait,
// and background work takes a decoder no client's request may have.
TEST_F(DecoderPoolTest, OneClientHoldsOnlyItsShareAndBackgroundWorkTakesWhatNoClientMay) {
    auto options = with({"--stall"});
    options.size = 2;
    options.deadline = 20s;
    ImageTranscoder transcoder(options, {});
    ASSERT_EQ(transcoder.decoders().sharePerClient(), 1u);
    std::string stall = stallFile();
    std::string path = photo();
    std::vector<std::future<Answer>> heavy;
    for (int i = 0; i < 3; ++i)
        heavy.push_back(std::async(std::launch::async,
                                   [&] { return transcoder.jpeg(stall, 1600, 0.82, {.client = "heavy"}); }));
    for (int i = 0; i < 500 && transcoder.decoders().processIds().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    auto background = std::async(std::launch::async, [&] {
        return transcoder.jpeg(path, 100, 0.82, {.client = "", .background = true});
    });
    std::this_thread::sleep_for(50ms);
    auto light = transcoder.jpeg(path, 100, 0.82, {.client = "light"});
    ASSERT_TRUE(light && *light) << "made beside the heavy client's stalled request";
    for (auto& h : heavy)
        EXPECT_FALSE(ready(h)) << "the heavy client's requests are still held";
    auto done = background.get();
    ASSERT_TRUE(done && *done) << "background work gets the free decoder once no one else waits";
    for (auto& h : heavy)
        EXPECT_FALSE(ready(h));
    // Each stalled request fails alone as its decoder is killed, and the next takes its place.
    auto allDone = [&] { return std::all_of(heavy.begin(), heavy.end(), [](auto& h) { return ready(h); }); };
    for (int i = 0; i < 1000 && !allDone(); ++i) {
        for (int pid : transcoder.decoders().processIds())
            ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(allDone());
}

// A file whose conversion failed is not tried again while it is unchanged: no decoder is started for it.
TEST_F(DecoderPoolTest, AFailedConversionIsRememberedForItsFileUntilTheFileChanges) {
    auto options = with({"--stall"});
    options.deadline = 1500ms;
    ImageTranscoder transcoder(options, {});
    std::string stall = stallFile();
    auto first = transcoder.jpeg(stall, 1600, 0.82);
    ASSERT_FALSE(first);
    ASSERT_TRUE(transcoder.decoders().processIds().empty());
    auto again = transcoder.jpeg(stall, 1600, 0.82);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().description(), first.error().description());
    EXPECT_TRUE(transcoder.decoders().processIds().empty()) << "answered from memory";
    auto otherSize = std::async(std::launch::async, [&] { return transcoder.jpeg(stall, 800, 0.82); });
    bool started = false;
    for (int i = 0; i < 300 && !started; ++i) {
        started = !transcoder.decoders().processIds().empty();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(started) << "another size asked is another conversion";
    otherSize.wait();

    // Not an image at all: remembered as such, and a file written anew is read anew.
    std::string notAnImage = dir.file("words.png");
    test::writeWholeFile(notAnImage, "plain words");
    auto none = transcoder.jpeg(notAnImage, 1600, 0.82);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    sample::SampleFiles::picture(64, 48, 1).write_to_file(notAnImage.c_str());
    std::filesystem::last_write_time(notAnImage,
                                     std::filesystem::last_write_time(notAnImage) + std::chrono::seconds(5));
    auto made = transcoder.jpeg(notAnImage, 1600, 0.82);
    ASSERT_TRUE(made && *made);
}

// The deadline counts only time the agent could run: an agent stopped (with its decoder) longer than the
// deadline still gets the answer its decoder made.
TEST_F(DecoderPoolTest, ATimeStoppedDoesNotCountAgainstTheDeadline) {
    auto options = test::decoderOptions();
    options.deadline = 2000ms;
    ImageTranscoder transcoder(options, {});
    std::string path = photo("large.png", 3000);
    ASSERT_TRUE(transcoder.dimensions(path)); // a decoder is warm
    auto pids = transcoder.decoders().processIds();
    ASSERT_EQ(pids.size(), 1u);
    for (bool withDecoder : {false, true}) {
        SCOPED_TRACE(withDecoder ? "the decoder stopped too" : "the agent alone stopped");
        auto pending = std::async(std::launch::async, [&] { return transcoder.jpeg(path, 1600, 0.82); });
        std::string decoder = withDecoder ? std::to_string(pids[0]) : "";
        std::string self = std::to_string(::getpid());
        std::string stop = "(" + (decoder.empty() ? "" : "kill -STOP " + decoder + "; ") + "kill -STOP " +
                           self + "; sleep 4; " + (decoder.empty() ? "" : "kill -CONT " + decoder + "; ") +
                           "kill -CONT " + self + ") >/dev/null 2>&1 &";
        ASSERT_EQ(std::system(stop.c_str()), 0);
        auto made = pending.get();
        ASSERT_TRUE(made) << made.error().description();
        ASSERT_TRUE(*made);
        EXPECT_EQ(transcoder.decoders().processIds(), pids) << "the same decoder, never killed";
    }
}

// A decoder killed while it idles is reaped at once, not when the next picture comes.
TEST_F(DecoderPoolTest, AnIdleDecoderThatDiesIsReaped) {
    ImageTranscoder transcoder(test::decoderOptions(), {});
    ASSERT_TRUE(transcoder.dimensions(photo()));
    auto pids = transcoder.decoders().processIds();
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids[0], SIGKILL);
    for (int i = 0; i < 500 && !reaped(pids[0]); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(reaped(pids[0]));
    EXPECT_TRUE(transcoder.decoders().processIds().empty());
}

std::mutex loggedMutex;
std::vector<std::string> logged;

// What a decoder writes to its standard error reaches the log as its own lines, prefixed, plain and bounded:
// it cannot write a line that passes for the agent's, nor flood the log.
TEST_F(DecoderPoolTest, ADecodersStandardErrorIsLoggedPrefixedAndBounded) {
    Log::setSink([](std::string_view line) {
        std::lock_guard lock(loggedMutex);
        logged.emplace_back(line);
    });
    ImageTranscoder transcoder(with({"--chatter"}), {});
    std::string path = photo();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(transcoder.dimensions(path));
    Log::setSink(nullptr);
    std::lock_guard lock(loggedMutex);
    size_t bytes = 0;
    bool forged = false;
    for (const auto& line : logged) {
        bytes += line.size();
        EXPECT_EQ(line.rfind("[Quorvel] decoder ", 0), 0u) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        forged = forged || line.find("said: [Quorvel] a line of the agent's") != std::string::npos;
    }
    EXPECT_TRUE(forged) << "the decoder's line is there, behind the decoder's prefix";
    EXPECT_LT(bytes, 20'000u) << "300 KB written, a few KB logged";
}

} // namespace
