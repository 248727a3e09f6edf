// The photo of the image benchmark, and the times of what the agent's decoders make from it.
//   quorvel-bench-images photo PATH          writes a 4032 × 3024 HEIC photo
//   quorvel-bench-images avatar PATH [RUNS]  times a 256 × 256 contact picture through a warm decoder
//   quorvel-bench-images cold PATH [RUNS]    times the first JPEG of a fresh decoder against the next one
#include "media/ImageTranscoder.h"
#include "sample/SampleFiles.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

using quorvel::ImageTranscoder;
using ImageSource = ImageTranscoder::ImageSource;

quorvel::DecoderPool::Options decoders() {
    quorvel::DecoderPool::Options options;
    options.executable = QUORVEL_DECODER_PATH;
    return options;
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
namespace SampleFiles = quorvel::sample::SampleFiles;

// A photo has grain everywhere; a smooth gradient alone would encode (and decode) far cheaper.
int writePhoto(const std::string& path) {
    if (!SampleFiles::canWriteHEIC()) {
        std::cerr << "quorvel-bench-images: this libheif cannot write HEIC\n";
        return 1;
    }
    vips::VImage picture = SampleFiles::picture(4032, 3024, 7).colourspace(VIPS_INTERPRETATION_sRGB);
    if (picture.bands() > 3)
        picture = picture.extract_band(0, vips::VImage::option()->set("n", 3));
    vips::VImage grain = vips::VImage::gaussnoise(4032, 3024, vips::VImage::option()->set("sigma", 2.0));
    vips::VImage photo = (picture + (grain - 128.0)).cast(VIPS_FORMAT_UCHAR);
    SampleFiles::writeHEIC(path, photo, 1);
    return 0;
}

int timeAvatar(const std::string& path, int runs) {
    ImageTranscoder transcoder(decoders(), ImageTranscoder::Limits{});
    std::vector<double> seconds;
    std::string mimeType;
    size_t bytes = 0;
    for (int run = 0; run <= runs; ++run) { // the first run is a warm-up
        auto start = std::chrono::steady_clock::now();
        auto made = transcoder.avatar(ImageSource::file(path), 256);
        auto elapsed = since(start);
        if (!made || !*made) {
            std::cerr << "quorvel-bench-images: no contact picture from " << path << "\n";
            return 1;
        }
        mimeType = (*made)->mimeType;
        bytes = (*made)->bytes.size();
        if (run > 0)
            seconds.push_back(elapsed);
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf(
        "contact picture 256x256 (%s, %zu bytes): median %.1f ms, min %.1f ms, max %.1f ms of %d runs\n",
        mimeType.c_str(), bytes, seconds[seconds.size() / 2] * 1000, seconds.front() * 1000,
        seconds.back() * 1000, runs);
    return 0;
}

// Each run starts a fresh pool: its first conversion starts the decoder, the second finds it warm.
int timeCold(const std::string& path, int runs) {
    std::vector<double> cold, warm;
    for (int run = 0; run <= runs; ++run) { // the first run is a warm-up of the disk cache
        ImageTranscoder transcoder(decoders(), ImageTranscoder::Limits{});
        auto start = std::chrono::steady_clock::now();
        auto first = transcoder.jpeg(path, 1600, 0.82);
        double firstSeconds = since(start);
        start = std::chrono::steady_clock::now();
        auto second = transcoder.jpeg(path, 1600, 0.82);
        double secondSeconds = since(start);
        if (!first || !*first || !second || !*second) {
            std::cerr << "quorvel-bench-images: no JPEG from " << path << "\n";
            return 1;
        }
        if (run > 0) {
            cold.push_back(firstSeconds);
            warm.push_back(secondSeconds);
        }
    }
    std::printf(
        "JPEG 1600 through the decoder: cold (first after start) median %.1f ms, warm median %.1f ms, "
        "difference %.1f ms, of %d runs\n",
        median(cold) * 1000, median(warm) * 1000, (median(cold) - median(warm)) * 1000, runs);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string command = argc > 2 ? argv[1] : "";
    if (command == "photo" && argc == 3)
        return writePhoto(argv[2]);
    if (command == "avatar" && (argc == 3 || argc == 4))
        return timeAvatar(argv[2], argc == 4 ? std::max(1, std::stoi(argv[3])) : 9);
    if (command == "cold" && (argc == 3 || argc == 4))
        return timeCold(argv[2], argc == 4 ? std::max(1, std::stoi(argv[3])) : 9);
    std::cerr << "usage: quorvel-bench-images photo PATH | avatar PATH [RUNS] | cold PATH [RUNS]\n";
    return 2;
}
