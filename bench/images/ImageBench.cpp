// The photo of the image benchmark, and the time of a contact picture made from it.
//   quorvel-bench-images photo PATH      writes a 4032 × 3024 HEIC photo
//   quorvel-bench-images avatar PATH [RUNS]  times ImageTranscoder::avatar(PATH, 256), prints the median
#include "media/ImageTranscoder.h"
#include "sample/SampleFiles.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

using quorvel::ImageTranscoder::ImageSource;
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
    std::vector<double> seconds;
    std::string mimeType;
    size_t bytes = 0;
    for (int run = 0; run <= runs; ++run) { // the first run is a warm-up
        auto start = std::chrono::steady_clock::now();
        auto picture = quorvel::ImageTranscoder::avatar(ImageSource::file(path), 256);
        auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!picture) {
            std::cerr << "quorvel-bench-images: no contact picture from " << path << "\n";
            return 1;
        }
        mimeType = picture->mimeType;
        bytes = picture->bytes.size();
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

} // namespace

int main(int argc, char** argv) {
    std::string command = argc > 2 ? argv[1] : "";
    if (command == "photo" && argc == 3)
        return writePhoto(argv[2]);
    if (command == "avatar" && (argc == 3 || argc == 4))
        return timeAvatar(argv[2], argc == 4 ? std::max(1, std::stoi(argv[3])) : 9);
    std::cerr << "usage: quorvel-bench-images photo PATH | avatar PATH [RUNS]\n";
    return 2;
}
