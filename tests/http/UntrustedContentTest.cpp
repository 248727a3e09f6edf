/*
 * Checks which content types may show in place and what confine does to a response's headers as a
 * result. The first test runs a table of types through showsInPlace; the second confines three
 * responses and reads back the headers a client would receive.
 */
#include "http/UntrustedContent.h"

#include <gtest/gtest.h>

using namespace quorvel;

TEST(UntrustedContent, OnlyPicturesSoundVideoAndPlainTextShowInPlace) {
    struct Case {
        const char* type;
        bool inPlace;
    };
    // A parameter does not change the verdict, and neither does upper case. SVG is refused
    // although it is an image type, because it can carry script. "text/plainx" is refused too, so
    // text/plain has to match as a whole and not as a prefix.
    for (auto c : std::vector<Case>{{"image/jpeg", true},
                                    {"IMAGE/HEIC", true},
                                    {"video/mp4", true},
                                    {"audio/x-caf", true},
                                    {"text/plain; charset=utf-8", true},
                                    {"image/svg+xml", false},
                                    {"image/svg+xml; charset=utf-8", false},
                                    {"text/html", false},
                                    {" text/html ; charset=utf-8", false},
                                    {"application/xhtml+xml", false},
                                    {"text/xml", false},
                                    {"application/pdf", false},
                                    {"text/javascript", false},
                                    {"application/octet-stream", false},
                                    {"text/plainx", false},
                                    {"", false}})
        EXPECT_EQ(UntrustedContent::showsInPlace(c.type), c.inPlace) << c.type;
}

TEST(UntrustedContent, ConfiningKeepsTheFileNameAndDownloadsWhatShouldNotShow) {
    HTTPResponse page;
    page.headers["Content-Type"] = "text/html";
    page.headers["Content-Disposition"] = "inline; filename=\"x.html\"";
    UntrustedContent::confine(page);
    // Only the disposition's first word changes; the filename parameter is carried over.
    EXPECT_EQ(page.headers["Content-Disposition"], "attachment; filename=\"x.html\"");
    EXPECT_EQ(page.headers["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(page.headers["Content-Security-Policy"], UntrustedContent::contentSecurityPolicy);

    HTTPResponse untyped;
    // Without a Content-Type the answer becomes a download, and there is no earlier disposition to
    // take a file name from.
    UntrustedContent::confine(untyped);
    EXPECT_EQ(untyped.headers["Content-Disposition"], "attachment");

    HTTPResponse picture;
    picture.headers["Content-Type"] = "image/png";
    picture.headers["Content-Disposition"] = "inline; filename=\"a.png\"";
    UntrustedContent::confine(picture);
    EXPECT_EQ(picture.headers["Content-Disposition"], "inline; filename=\"a.png\"");
    // nosniff is set even on content that may show, so that a browser keeps to the declared type.
    EXPECT_EQ(picture.headers["X-Content-Type-Options"], "nosniff");
}
