// demo-home SUPPORT_DIRECTORY: builds the demo's sample home there the first time and prints its path.
#include "sample/DemoHome.h"

#include <cstdio>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: demo-home SUPPORT_DIRECTORY\n";
        return 64;
    }
    try {
        std::cout << quorvel::sample::DemoHome::ensure(argv[1]) << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
