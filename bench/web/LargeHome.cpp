// quorvel-bench-large-home: the home of bench/db's million-message database, built once into the build
// folder's bench-data (a few minutes) and reused afterwards; prints its path.
#include "../db/LargeDatabase.h"

#include <cstdio>
#include <exception>

int main() {
    try {
        std::printf("%s\n", quorvel::bench::LargeDatabase::ensure(QUORVEL_BENCH_DATA).home.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
