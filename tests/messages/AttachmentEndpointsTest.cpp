/*
 * Exercises the attachment routes from a database row and a real file on disk to the finished HTTP
 * answer. A test stores a file with its row, then asks for it by id, either straight through the
 * router or over a TLS connection to a server that hands requests to the same router. The direct
 * way shows the response object, including the file it points to; the connection shows the head
 * and body a client receives. Tests about failing decoders or kept conversions build a router of
 * their own on the fixture's database, because the fixture's router converts with a working
 * decoder and no cache.
 */
#include "messages/AttachmentEndpoints.h"

#include "media/ConversionCache.h"
#include "media/MediaConversions.h"
#include "messages/ChatDatabase.h"
#include "sample/SampleFiles.h"
#include "support/MessagesFixture.h"
#include "support/ResultValue.h"
#include "support/TLSTestClient.h"
#include "support/TempDirectory.h"
#include "support/TestDecoders.h"
#include "support/TestImages.h"
#include "support/TestServer.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::MessagesFixture;

// The error detail a client gets when the row and the path exist but the bytes cannot be read. It
// is compared word for word.
constexpr const char* unreadableText = "attachment file could not be read (it may be iCloud-offloaded)";

// The columns of an attachment row a test sets.
struct Stored {
    // A field left empty makes the endpoint look elsewhere: the name then comes from the stored
    // file, and the type from the type identifier, the extension or the first bytes.
    std::optional<std::string> transferName{};
    std::optional<std::string> mimeType{};
    std::optional<std::string> uti{};
};

class AttachmentEndpointsTest : public ::testing::Test {
protected:
    // The routes are handed the database, so it has to be open before they are added. The chat
    // comes last and holds the message of each attachment row.
    void SetUp() override {
        router = std::make_unique<Router>(fx.config());
        db = fx.openDatabase();
        addAttachmentEndpoints(*router, *db, conversions, fx.home());
        chat = fx.addChat("iMessage;-;alice");
    }

    // An attachment row whose file lies at ~/Library/Messages/Attachments/<n>/<file name>; returns its id.
    int64_t attach(const std::string& fileName, const std::string& bytes, Stored stored = {}) {
        // Counting up first gives each file a directory of its own, so a name such as "blob" can
        // be used again. The first file of a test lands in directory 1, which the expected path in
        // one test relies on.
        std::string relative = "Library/Messages/Attachments/" + std::to_string(++count) + "/" + fileName;
        fs::create_directories(fs::path(fx.home() + "/" + relative).parent_path());
        test::writeWholeFile(fx.home() + "/" + relative, bytes);
        // The row stores the path with a leading "~/". The home directory handed to the endpoints
        // is what turns it into a real path, so the tests never touch the user's own files.
        return attachRow("~/" + relative, stored);
    }
    // Adds the message and its attachment row without creating a file. Passing no filename gives a
    // row that points nowhere.
    int64_t attachRow(std::optional<std::string> filename, Stored stored) {
        // The text is U+FFFC, the object replacement character, which stands in a message where an
        // attachment sits.
        int64_t message = fx.addText(chat, "\xEF\xBF\xBC", 1700000000 + count);
        return fx.writer().addAttachment(message, {.filename = std::move(filename),
                                                   .transferName = stored.transferName,
                                                   .mimeType = stored.mimeType,
                                                   .uti = stored.uti});
    }
    // Works only while the file is there, because the lookup gives nothing for a missing one and
    // the result is dereferenced here. Take the path before removing the file.
    std::string pathOf(int64_t id) { return test::must(db->attachmentFile(id, fx.home()))->url; }

    // Asks the router directly, with no HTTP parsing in between, so the header name is written in
    // lower case as the router is to find it. The id is text so that malformed ids can be sent
    // too.
    HTTPResponse get(const std::string& id, std::map<std::string, std::string> query = {}) {
        HTTPRequest request;
        request.method = "GET";
        request.path = "/api/v1/attachments/" + id;
        request.query = std::move(query);
        request.headers["authorization"] = "Bearer " + fx.config().settings().token;
        return router->route(request);
    }
    // Builds the raw request for a connection. Each extra header must bring its own CRLF, since
    // the last CRLF here is the blank line that ends the head, and the query must bring its own
    // "?".
    std::string request(int64_t id, const std::string& extraHeaders = "", const std::string& query = "") {
        return "GET /api/v1/attachments/" + std::to_string(id) + query +
               " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + fx.config().settings().token + "\r\n" +
               extraHeaders + "\r\n";
    }
    test::TestServer& server() {
        // The server starts at the first call and is kept, so tests that ask the router directly
        // open no port and later calls reach the same one.
        if (!m_server)
            m_server = std::make_unique<test::TestServer>(
                [this](const HTTPRequest& request) { return router->route(request); });
        return *m_server;
    }

    static std::string encoded(const vips::VImage& image, const char* suffix, int quality = 90) {
        void* buffer = nullptr;
        size_t length = 0;
        image.write_to_buffer(suffix, &buffer, &length, vips::VImage::option()->set("Q", quality));
        std::string bytes(static_cast<const char*>(buffer), length);
        // The buffer belongs to the caller once libvips has filled it; the string above holds its
        // own copy of the bytes.
        g_free(buffer);
        return bytes;
    }

    MessagesFixture fx;
    // The null pointer means no cache, so a converted answer comes as bytes in the body and
    // without byte ranges.
    MediaConversions conversions{test::transcoder(), nullptr};
    std::unique_ptr<Router> router;
    std::unique_ptr<ChatDatabase> db;
    int64_t chat = 0;
    int count = 0;
    // Declared last so that it is destroyed first: its handler uses the router, which must still
    // exist while the server can take requests.
    std::unique_ptr<test::TestServer> m_server;
};

TEST_F(AttachmentEndpointsTest, AttachmentFileNamesAndTypesTheStoredFile) {
    int64_t named = attach("IMG_1.jpeg", "x", {.transferName = "Holiday.jpeg", .mimeType = "image/jpeg"});
    int64_t unnamed = attach("IMG_2.jpeg", "x", {.uti = "public.jpeg"});
    int64_t untyped = attach("notes.unknownext", "plain words, no signature", {});
    int64_t sniffed = attach("blob", std::string("%PDF-1.4\n%rest of it"), {});
    auto file = test::must(db->attachmentFile(named, fx.home()));
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, (AttachmentFile{fx.home() + "/Library/Messages/Attachments/1/IMG_1.jpeg", "image/jpeg",
                                     "Holiday.jpeg"}));
    EXPECT_EQ(test::must(db->attachmentFile(unnamed, fx.home()))->filename, "IMG_2.jpeg")
        << "the stored file's name";
    EXPECT_EQ(test::must(db->attachmentFile(unnamed, fx.home()))->mimeType, "image/jpeg")
        << "from the type identifier";
    // Neither the unknown extension nor the plain words give a type away, so the type stays empty
    // and is not guessed.
    EXPECT_EQ(test::must(db->attachmentFile(untyped, fx.home()))->mimeType, std::nullopt);
    EXPECT_EQ(test::must(db->attachmentFile(sniffed, fx.home()))->mimeType, "application/pdf")
        << "from the first bytes";

    // A row whose file was removed, a row without a path and an id without a row all give an empty
    // value. The endpoint can therefore answer them alike, with 404.
    int64_t gone = attach("gone.png", "x", {.mimeType = "image/png"});
    fs::remove(pathOf(gone));
    EXPECT_FALSE(test::must(db->attachmentFile(gone, fx.home())));
    EXPECT_FALSE(
        test::must(db->attachmentFile(attachRow(std::nullopt, {.mimeType = "image/png"}), fx.home())));
    EXPECT_FALSE(test::must(db->attachmentFile(4242, fx.home())));
}

TEST_F(AttachmentEndpointsTest, RefusalsAndFailures) {
    int64_t gone = attach("gone.png", "x", {.mimeType = "image/png"});
    fs::remove(pathOf(gone));
    int64_t offloaded =
        attach("placeholder", "x", {.transferName = "Movie.mov", .mimeType = "video/quicktime"});
    // The path is taken before the file goes, because pathOf() finds nothing afterwards.
    std::string place = pathOf(offloaded);
    fs::remove(place);
    fs::create_directory(place); // listed and present, but no bytes can be read
    int64_t giant = attach("giant.png", test::claimingPNG(100000, 100000), {.mimeType = "image/png"});
    // An id must be a number from its first character to its last and fit 64 bits, so "12x" and
    // the twenty nines are bad requests and not unknown attachments. "+4242" does parse, and the
    // answer names it as 4242, without the sign.
    struct Case {
        std::string id;
        int status;
        std::string error, detail;
    } cases[] = {
        {"abc", 400, "bad_request", "attachment id must be numeric"},
        {"12x", 400, "bad_request", "attachment id must be numeric"},
        {"99999999999999999999", 400, "bad_request", "attachment id must be numeric"},
        {"4242", 404, "not_found", "attachment 4242"},
        {"+4242", 404, "not_found", "attachment 4242"},
        {std::to_string(gone), 404, "not_found", "attachment " + std::to_string(gone)},
        {std::to_string(offloaded), 500, "internal_error", unreadableText},
        {std::to_string(giant), 422, "image_too_large",
         "The picture is 100000 × 100000 pixels, over the limit of 16384 pixels a side."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // JPEG is asked for so that the giant picture reaches the conversion, which is where the
        // limit on its size applies.
        HTTPResponse response = get(c.id, {{"format", "jpeg"}});
        EXPECT_EQ(response.status, c.status);
        Json body = JSONCoding::decode(response.body);
        EXPECT_EQ(body["error"], c.error);
        EXPECT_EQ(body["detail"], c.detail);
    }
}

TEST_F(AttachmentEndpointsTest, UnconvertedFileKeepsItsTypeAndAQuotelessName) {
    std::string movie = "not really a movie, but bytes all the same";
    int64_t typed =
        attach("a.mov", movie, {.transferName = "My \"best\" clip.mov", .mimeType = "video/quicktime"});
    int64_t untyped = attach("b.bin", "0123456789", {});
    // The line breaks in the name and the type would start new header lines if they were copied
    // into the response head as they are.
    int64_t injected = attach("c.txt", "hello",
                              {.transferName = "a\r\nSet-Cookie: x=1.txt", .mimeType = "text/plain\r\nX: y"});

    // These answers are fetched over a connection because it is the head as written and parsed
    // again that would show an injected line.
    auto response = test::fetch(server().port(), request(typed));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, movie);
    EXPECT_EQ(response->header("Content-Type"), "video/quicktime");
    // Quotes are dropped from the name and not escaped, so the quoted string cannot end early.
    EXPECT_EQ(response->header("Content-Disposition"), "inline; filename=\"My best clip.mov\"");
    EXPECT_EQ(response->header("Accept-Ranges"), "bytes");

    response = test::fetch(server().port(), request(untyped));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header("Content-Type"), "application/octet-stream");

    // Names and types come from senders: they cannot add lines to the response head.
    response = test::fetch(server().port(), request(injected));
    ASSERT_TRUE(response);
    // A header that is absent reads as an empty string here.
    EXPECT_EQ(response->header("Set-Cookie"), "");
    EXPECT_EQ(response->header("X"), "");
    // What is left of the type is no type a browser may show in place.
    EXPECT_EQ(response->header("Content-Disposition"), "attachment; filename=\"aSet-Cookie: x=1.txt\"");
    EXPECT_EQ(response->body, "hello");
}

// Whatever a sender's file holds and whatever type it claims, nothing in it runs in the agent's origin: the
// browser takes the type as given, shows the file only in a sandbox, and downloads what could hold script.
TEST_F(AttachmentEndpointsTest, ASendersFileCannotRunScriptInTheAgentsOrigin) {
    const std::string page = "<html><script>alert(1)</script></html>";
    struct Case {
        const char* name;
        int64_t id;
        const char* disposition;
    };
    // The type decides between showing and downloading, compared without regard to capitals and
    // without its parameters: "Application/XHTML+XML" is downloaded, "text/plain; charset=utf-8"
    // is shown. The text case holds the same page as the HTML ones, and stays harmless because the
    // browser is told to keep to the type. The order matters, since later checks pick cases by
    // index.
    const std::vector<Case> cases = {
        {"a page", attach("p.html", page, {.mimeType = "text/html"}), "attachment; filename=\"p.html\""},
        {"a page typed by its name", attach("p.htm", page, {.transferName = "p.htm"}),
         "attachment; filename=\"p.htm\""},
        {"SVG", attach("i.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", {.transferName = "i.svg"}),
         "attachment; filename=\"i.svg\""},
        {"XML in capitals", attach("x.xml", "<x/>", {.mimeType = "Application/XHTML+XML"}),
         "attachment; filename=\"x.xml\""},
        {"a script", attach("s.js", "alert(1)", {.mimeType = "text/javascript"}),
         "attachment; filename=\"s.js\""},
        {"PDF", attach("d.pdf", "%PDF-1.4\n", {.mimeType = "application/pdf"}),
         "attachment; filename=\"d.pdf\""},
        {"a page that claims no type", attach("blob", page, {}), "attachment; filename=\"blob\""},
        {"a picture",
         attach("a.png", encoded(test::solidImage(40, 40, {200, 0, 0}), ".png"), {.mimeType = "image/png"}),
         "inline; filename=\"a.png\""},
        {"a clip", attach("c.mov", "bytes", {.mimeType = "video/quicktime"}), "inline; filename=\"c.mov\""},
        {"plain text", attach("t.txt", page, {.mimeType = "text/plain; charset=utf-8"}),
         "inline; filename=\"t.txt\""},
    };
    for (const auto& c : cases) {
        auto response = get(std::to_string(c.id));
        EXPECT_EQ(response.status, 200) << c.name;
        EXPECT_EQ(response.headers["X-Content-Type-Options"], "nosniff") << c.name;
        EXPECT_EQ(
            response.headers["Content-Security-Policy"],
            "sandbox; default-src 'none'; img-src 'self' data:; media-src 'self'; style-src 'unsafe-inline'")
            << c.name;
        EXPECT_EQ(response.headers["Content-Disposition"], c.disposition) << c.name;
    }
    // A converted picture and a part of a file are answers of the same kind.
    auto converted = get(std::to_string(cases[7].id), {{"format", "jpeg"}, {"max_dimension", "32"}});
    EXPECT_EQ(converted.headers["Content-Type"], "image/jpeg");
    EXPECT_EQ(converted.headers["X-Content-Type-Options"], "nosniff");
    auto part = test::fetch(server().port(), request(cases[0].id, "Range: bytes=0-3\r\n"));
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(part->header("Content-Disposition"), "attachment; filename=\"p.html\"");
}

TEST_F(AttachmentEndpointsTest, ConversionPolicy) {
    std::string wide = encoded(test::solidImage(2000, 1000, {0, 200, 0}), ".png");
    std::string small = encoded(sample::SampleFiles::picture(1000, 800, 4), ".jpg", 80);
    // Three bands of noise at quality 100 compress badly, which pushes the file over the threshold
    // without making the picture any larger.
    std::string large =
        encoded(vips::VImage::gaussnoise(1000, 800)
                    .bandjoin({vips::VImage::gaussnoise(1000, 800), vips::VImage::gaussnoise(1000, 800)})
                    .cast(VIPS_FORMAT_UCHAR),
                ".jpg", 100);
    // The threshold is 524288 bytes, or 512 KiB. Both pictures are 1000 × 800 and fit the default
    // maximum of 1600, so the weight of the file alone decides that the small one is served as it
    // is and the large one is encoded again at the same dimensions.
    ASSERT_LT(small.size(), 524288u);
    ASSERT_GT(large.size(), 524288u);
    std::string pdf = "%PDF-1.4\nnot an image\n";
    int64_t widePNG = attach("wide.png", wide, {.transferName = "Wide \"one\".png", .mimeType = "image/png"});
    int64_t smallJPEG = attach("small.jpg", small, {.transferName = "small.jpg", .mimeType = "image/jpeg"});
    int64_t largeJPEG = attach("large.jpg", large, {.transferName = "large.JPG", .mimeType = "IMAGE/JPEG"});
    int64_t noType = attach("photo.PNG", encoded(test::solidImage(100, 50, {9, 9, 9}), ".png"), {});
    int64_t document = attach("doc.pdf", pdf, {.transferName = "doc.pdf", .mimeType = "application/pdf"});
    // Its type asks for a conversion that its bytes cannot give, so the original is served with
    // status 200 and no error is reported.
    int64_t broken =
        attach("broken.heic", "no picture here", {.transferName = "broken.heic", .mimeType = "image/heic"});

    // Without a usable max_dimension the limit is 1600, so 2000 × 1000 becomes 1600 × 800. A
    // request for 10 is raised to 32, which the small JPEG exceeds: 1000 × 800 becomes 32 × 25.6,
    // rounded to 26.
    struct Case {
        const char* name;
        int64_t id;
        std::map<std::string, std::string> query;
        bool converted;
        int width = 0, height = 0;
        // An empty disposition means that the case does not check it.
        std::string disposition = "";
    } cases[] = {
        {"a wide PNG", widePNG, {{"format", "jpeg"}}, true, 1600, 800, "inline; filename=\"Wide one.jpg\""},
        {"the same in capitals", widePNG, {{"format", "JPEG"}}, true, 1600, 800},
        {"jpg is not jpeg", widePNG, {{"format", "jpg"}}, false},
        {"without format", widePNG, {}, false},
        {"a maximum dimension", widePNG, {{"format", "jpeg"}, {"max_dimension", "500"}}, true, 500, 250},
        {"a malformed maximum", widePNG, {{"format", "jpeg"}, {"max_dimension", "big"}}, true, 1600, 800},
        {"a small JPEG that fits", smallJPEG, {{"format", "jpeg"}}, false},
        {"a small JPEG larger than asked",
         smallJPEG,
         {{"format", "jpeg"}, {"max_dimension", "10"}},
         true,
         32,
         26},
        {"a large JPEG", largeJPEG, {{"format", "jpeg"}}, true, 1000, 800, "inline; filename=\"large.jpg\""},
        {"a type derived from the name", noType, {{"format", "jpeg"}}, false},
        {"a PDF", document, {{"format", "jpeg"}}, false},
        {"an image that does not decode", broken, {{"format", "jpeg"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = test::fetch(server().port(), [&] {
            std::string query;
            // Joins the pairs as "?a=b&c=d" without escaping, so the values in the table have to
            // be plain characters.
            for (const auto& [key, value] : c.query)
                query += (query.empty() ? "?" : "&") + key + "=" + value;
            return request(c.id, "", query);
        }());
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        if (c.converted) {
            EXPECT_EQ(response->header("Content-Type"), "image/jpeg");
            // A conversion that is not kept has no file behind it, so no ranges are offered. The
            // untouched file in the other branch does offer them.
            EXPECT_EQ(response->header("Accept-Ranges"), "");
            vips::VImage image = test::decoded(response->body);
            EXPECT_NEAR(image.width(), c.width, 1);
            EXPECT_NEAR(image.height(), c.height, 1);
            if (!c.disposition.empty()) {
                EXPECT_EQ(response->header("Content-Disposition"), c.disposition);
            }
        } else {
            EXPECT_EQ(response->body, test::readWholeFile(pathOf(c.id)));
            EXPECT_EQ(response->header("Accept-Ranges"), "bytes");
        }
    }
}

TEST_F(AttachmentEndpointsTest, SidewaysHEICConvertsToAnUprightJPEG) {
    if (!test::canWriteHEIC())
        GTEST_SKIP() << test::noHEICWriter;
    std::string path = fx.home() + "/photo.heic";
    // Orientation 6 turns the stored 200 × 100 picture clockwise, which gives 100 × 200 with the
    // red left half on top. The sample at (50, 20) lies in that half.
    sample::SampleFiles::writeHEIC(path, test::halvesImage(200, 100), 6);
    int64_t id = attach("IMG_0001.HEIC", test::readWholeFile(path),
                        {.transferName = "IMG_0001.HEIC", .mimeType = "image/heic"});
    auto response = test::fetch(server().port(), request(id, "", "?format=jpeg"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header("Content-Disposition"), "inline; filename=\"IMG_0001.jpg\"");
    vips::VImage image = test::decoded(response->body);
    EXPECT_EQ(image.width(), 100);
    EXPECT_EQ(image.height(), 200);
    EXPECT_TRUE(test::near(image.getpoint(50, 20), {255, 0, 0}));
}

// Ranges let a client seek in a movie and resume a download; the connection carries on after each.
TEST_F(AttachmentEndpointsTest, ByteRangesOfAnUnconvertedFileOnOneConnection) {
    // The extra 17 bytes make the length a multiple of no larger power of two, so a transfer in
    // such blocks ends with a partial one. Adding i / 251 keeps the pattern from repeating every
    // 256 bytes, so a block sent from the wrong offset shows.
    std::string bytes;
    for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i)
        bytes.push_back(static_cast<char>(i * 7 + i / 251));
    int64_t id = attach("movie.mov", bytes, {.mimeType = "video/quicktime"});
    const std::string size = std::to_string(bytes.size());
    // The file has 3145745 bytes, so its last index is 3145744. "-5" asks for the last five bytes,
    // 3145740 to 3145744. A range that starts at the size itself lies just past the end and gets
    // 416 along with the size. "5-1" runs backwards and is no valid range, so it is ignored and
    // the whole file is sent.
    struct Case {
        std::string range;
        int status;
        std::string contentRange, body;
    } cases[] = {
        {"", 200, "", bytes},
        {"Range: bytes=0-9\r\n", 206, "bytes 0-9/" + size, bytes.substr(0, 10)},
        {"Range: bytes=1000000-\r\n", 206, "bytes 1000000-" + std::to_string(bytes.size() - 1) + "/" + size,
         bytes.substr(1000000)},
        {"Range: bytes=-5\r\n", 206,
         "bytes " + std::to_string(bytes.size() - 5) + "-" + std::to_string(bytes.size() - 1) + "/" + size,
         bytes.substr(bytes.size() - 5)},
        {"Range: bytes=" + size + "-\r\n", 416, "bytes */" + size, ""},
        {"Range: bytes=5-1\r\n", 200, "", bytes},
    };
    // One connection serves all the requests, so an answer with a wrong length would leave stray
    // bytes behind and spoil the reading of the next.
    test::TLSTestClient client;
    ASSERT_TRUE(client.connect(server().port()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        ASSERT_TRUE(client.send(request(id, c.range)));
        auto response = client.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->header("Content-Range"), c.contentRange);
        EXPECT_EQ(response->header("Accept-Ranges"), "bytes");
        EXPECT_EQ(response->header("Content-Length"), std::to_string(c.body.size()));
        // Compared inside EXPECT_TRUE so that a failure prints the length and not megabytes of
        // content.
        EXPECT_TRUE(response->body == c.body) << response->body.size() << " bytes";
    }
    // If-Range: the range is served only while the client's validator is this file's strong tag.
    ASSERT_TRUE(client.send(request(id, "")));
    auto whole = client.readResponse();
    ASSERT_TRUE(whole);
    const std::string etag = whole->header("ETag");
    // A strong tag starts with its quote; a weak one would start with W/.
    ASSERT_EQ(etag.size() > 2 && etag.front() == '"' && etag.back() == '"', true) << etag;
    // If-Range needs a strong match, so the same tag marked weak, a foreign tag and a date all
    // lead to the whole file with 200. That keeps a client from joining parts of two different
    // versions.
    for (const auto& [ifRange, status] : std::vector<std::pair<std::string, int>>{
             {etag, 206}, {"W/" + etag, 200}, {"\"other\"", 200}, {"Sun, 06 Nov 1994 08:49:37 GMT", 200}}) {
        ASSERT_TRUE(client.send(request(id, "Range: bytes=0-9\r\nIf-Range: " + ifRange + "\r\n")));
        auto response = client.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, status) << ifRange;
        EXPECT_EQ(response->body.size(), status == 206 ? 10u : bytes.size()) << ifRange;
    }
    // A converted answer is whole whatever the range.
    int64_t picture =
        attach("p.png", encoded(test::solidImage(2000, 100, {1, 2, 3}), ".png"), {.mimeType = "image/png"});
    ASSERT_TRUE(client.send(request(picture, "Range: bytes=0-9\r\n", "?format=jpeg")));
    auto converted = client.readResponse();
    ASSERT_TRUE(converted);
    // This picture is converted without a cache, so the range is ignored and the JPEG comes whole.
    EXPECT_EQ(converted->status, 200);
    EXPECT_EQ(converted->header("Content-Type"), "image/jpeg");
}

} // namespace
} // namespace quorvel

namespace quorvel {
namespace {

// Whatever became of the decoder, a picture that cannot be converted is served as it is; only a picture
// over the limits is refused.
TEST_F(AttachmentEndpointsTest, AConversionThatCannotBeMadeServesTheFileUnchanged) {
    using namespace std::chrono_literals;
    // Starts from the options the other tests use and applies a single change, so each transcoder
    // below differs in just the way it is meant to fail.
    auto options = [](auto change) {
        auto o = test::decoderOptions();
        change(o);
        return o;
    };
    ImageTranscoder missing(options([](auto& o) { o.executable = ""; }), {});
    // Ended by its own filter as it starts: a decoder that dies on every request.
    ImageTranscoder dying(options([](auto& o) { o.extraArguments = {"--attempt", "open"}; }), {});
    // The short deadline keeps the case from holding up the suite while still letting the decoder
    // run into it.
    ImageTranscoder stalling(options([](auto& o) {
                                 o.extraArguments = {"--stall"};
                                 o.deadline = 1500ms;
                             }),
                             {});
    std::string stallBytes = "QUORVEL-STALL, then nothing a decoder reads";
    std::string heic = "no picture here, whatever its type says";
    std::string bomb = test::claimingPNG(100000, 100000);
    int64_t plain = attach("a.heic", heic, {.transferName = "a.heic", .mimeType = "image/heic"});
    int64_t stall = attach("s.heic", stallBytes, {.transferName = "s.heic", .mimeType = "image/heic"});
    int64_t giant = attach("g.png", bomb, {.transferName = "g.png", .mimeType = "image/png"});
    // The second "no decoder" case uses the same transcoder again, so a failed first attempt must
    // not change the next answer. The giant picture is refused with 422 when a decoder can report
    // its size; without a decoder nobody finds out, and the file is served unchanged.
    struct Case {
        const char* name;
        ImageTranscoder& transcoder;
        int64_t id;
        int status;
        std::string body;
    } cases[] = {
        {"no decoder", missing, plain, 200, heic},
        {"no decoder, twice", missing, plain, 200, heic},
        {"a decoder that dies", dying, plain, 200, heic},
        {"a decoder past its deadline", stalling, stall, 200, stallBytes},
        {"a format no decoder reads", test::transcoder(), plain, 200, heic},
        {"a bomb", test::transcoder(), giant, 422, ""},
        {"a bomb without a decoder", missing, giant, 200, bomb},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own router and conversions, because the fixture's router is already
        // bound to the working transcoder. The database and the files are shared.
        Router own(fx.config());
        MediaConversions made(c.transcoder, nullptr);
        addAttachmentEndpoints(own, *db, made, fx.home());
        HTTPRequest request;
        request.method = "GET";
        request.path = "/api/v1/attachments/" + std::to_string(c.id);
        request.query = {{"format", "jpeg"}};
        request.headers["authorization"] = "Bearer " + fx.config().settings().token;
        HTTPResponse response = own.route(request);
        EXPECT_EQ(response.status, c.status);
        if (c.status != 200) {
            EXPECT_EQ(JSONCoding::decode(response.body)["error"], "image_too_large");
            // A refusal carries an error body and no file, so the checks below do not apply to it.
            continue;
        }
        // Asked directly, the router answers with the path of a file and not its bytes, so the
        // test reads the file itself.
        ASSERT_TRUE(response.file);
        EXPECT_EQ(test::readWholeFile(response.file->path), c.body);
    }
}

} // namespace
} // namespace quorvel

namespace quorvel {
namespace {

// A kept conversion answers every client with the same tag: 304 to one that has it, byte ranges of it.
TEST_F(AttachmentEndpointsTest, AKeptConversionAnswersWithOneTagForEveryClient) {
    test::TempDirectory support;
    // The directory is declared before the cache, and the cache before the conversions that point
    // to it. They are destroyed in the opposite order, so nothing outlives what it uses.
    ConversionCache cache({.directory = support.file("conversions"), .keepFree = 0});
    MediaConversions kept(test::transcoder(), &cache);
    Router own(fx.config());
    addAttachmentEndpoints(own, *db, kept, fx.home());
    int64_t id = attach("wide.png", encoded(test::solidImage(2000, 1000, {0, 200, 0}), ".png"),
                        {.transferName = "wide.png", .mimeType = "image/png"});
    // Hides the fixture's get(), because requests here must go to the router with the cache and
    // carry extra headers. The authorization is added last, so callers need not pass it.
    auto get = [&](std::map<std::string, std::string> headers) {
        HTTPRequest request;
        request.method = "GET";
        request.path = "/api/v1/attachments/" + std::to_string(id);
        request.query = {{"format", "jpeg"}};
        request.headers = std::move(headers);
        request.headers["authorization"] = "Bearer " + fx.config().settings().token;
        return own.route(request);
    };
    HTTPResponse first = get({});
    ASSERT_EQ(first.status, 200);
    // With a cache the converted picture is a file, unlike the conversions above that come as
    // bytes in the body. That is what makes the tag and the byte ranges possible.
    ASSERT_TRUE(first.file);
    std::string etag = first.headers["ETag"];
    ASSERT_FALSE(etag.empty());
    EXPECT_EQ(first.headers["Content-Type"], "image/jpeg");
    EXPECT_EQ(first.headers["Content-Disposition"], "inline; filename=\"wide.jpg\"");

    HTTPResponse second = get({});
    EXPECT_EQ(second.headers["ETag"], etag);
    // The same path shows that the second answer comes from the kept conversion.
    EXPECT_EQ(second.file->path, first.file->path);
    // If-None-Match may list several tags, and one match among them is enough for 304.
    EXPECT_EQ(get({{"if-none-match", "\"other\", " + etag}}).status, 304);
    HTTPResponse part = get({{"range", "bytes=0-9"}});
    EXPECT_EQ(part.status, 206);
    // The file reference is narrowed to the ten bytes asked for, counted from 0 to 9 inclusive.
    EXPECT_EQ(part.file->length, 10u);
}

} // namespace
} // namespace quorvel
