#include "platform/SystemInfo.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

// The region comes from the locale of telephone numbers, as the C library chooses it.
TEST(SystemInfoTest, TheLocaleRegionIsReadFromTheLocaleVariables) {
#ifndef __linux__
    GTEST_SKIP() << "macOS reads the region from the system's settings";
#else
    struct Case {
        const char* all;
        const char* telephone;
        const char* lang;
        std::optional<std::string> region;
    };
    const Case cases[] = {
        {"", "", "sv_SE.UTF-8", "SE"},
        {"", "fr_FR@euro", "en_US.UTF-8", "FR"},
        {"de_de", "fr_FR", "en_US", "DE"},
        // A locale that names no region decides too: there is none.
        {"C.UTF-8", "", "sv_SE.UTF-8", std::nullopt},
        {"", "", "POSIX", std::nullopt},
        {"", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        setenv("LC_ALL", c.all, 1);
        setenv("LC_TELEPHONE", c.telephone, 1);
        setenv("LANG", c.lang, 1);
        EXPECT_EQ(platform::localeRegion(), c.region) << c.all << "|" << c.telephone << "|" << c.lang;
    }
#endif
}

} // namespace
} // namespace quorvel
