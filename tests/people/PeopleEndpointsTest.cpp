/*
 * Sends GET requests through the people routes and checks how handles, address book entries,
 * shared name cards, pictures and pins are joined in the replies. SetUp wires one router to the
 * fixture's database, its home folder and an Avatars object, and the tests write their sources
 * after that, so a reply has to reflect files that appeared once the routes existed. Requests
 * carry the token from the fixture's settings and go straight to the router without a socket. The
 * test for a Mac in Sweden builds a second router over the same database, with a region of its
 * own.
 */
#include "people/PeopleEndpoints.h"

#include "messages/ChatDatabase.h"
#include "people/Avatars.h"
#include "people/MessagesPins.h"
#include "sample/PeopleFiles.h"
#include "support/MessagesFixture.h"
#include "support/TestDecoders.h"
#include "support/TestImages.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using sample::AddressBookWriter;
using sample::NickNameCacheWriter;
using test::MessagesFixture;

class PeopleEndpointsTest : public ::testing::Test {
protected:
    void SetUp() override {
        router = std::make_unique<Router>(fx.config());
        db = fx.openDatabase();
        avatars = std::make_unique<Avatars>(fx.home(), test::transcoder());
        // The endpoints get the database and the pictures by reference, so both must exist before
        // this call and stay in place while requests are routed.
        addPeopleEndpoints(*router, *db, *avatars, fx.home());
    }

    HTTPResponse get(const std::string& path) {
        HTTPRequest request;
        request.method = "GET";
        request.path = "/api/v1/" + path;
        request.headers["authorization"] = "Bearer " + fx.config().settings().token;
        return router->route(request);
    }
    Json getJSON(const std::string& path) {
        auto response = get(path);
        // EXPECT is used because the ASSERT macros need a function that returns void. After a
        // wrong status the body is still decoded, and the message shows it.
        EXPECT_EQ(response.status, 200) << path << ": " << response.body;
        return JSONCoding::decode(response.body);
    }

    // Declared first and so destroyed last: the router, the database and the pictures built from
    // the fixture go before it does.
    MessagesFixture fx;
    std::unique_ptr<Router> router;
    std::unique_ptr<ChatDatabase> db;
    std::unique_ptr<Avatars> avatars;
};

TEST_F(PeopleEndpointsTest, ContactsAndPictures) {
    fx.addHandle("+15550100142");
    fx.addHandle("ada@example.com");
    AddressBookWriter book(AddressBookWriter::sourcePath(fx.home(), "local"));
    void* buffer = nullptr;
    size_t length = 0;
    // The fourth argument makes the picture partly transparent, which decides the content type
    // expected below. The image library allocates the buffer, so the bytes are copied into a
    // string and the buffer is released with g_free.
    test::solidImage(64, 64, {10, 120, 240}, 128).write_to_buffer(".png", &buffer, &length);
    std::string png(static_cast<const char*>(buffer), length);
    g_free(buffer);
    book.add({.first = "Ada",
              .last = "Lovelace",
              .phones = {"+1 555 010 0142"},
              .image = AddressBookWriter::inlineImage(png)});
    // Grace has neither a handle nor an address book entry. Her shared card alone makes her the
    // second contact, with an id built from the card's address.
    NickNameCacheWriter cards(NickNameCacheWriter::directoryOf(fx.home()));
    cards.put("grace@example.org", NickNameCacheWriter::card("Grace", std::nullopt, std::nullopt));

    auto contacts = getJSON("contacts");
    EXPECT_EQ(contacts["count"], 2);
    EXPECT_EQ(contacts["items"][0]["display_name"], "Ada Lovelace");
    EXPECT_EQ(contacts["items"][1]["id"], "shared:grace@example.org");

    auto index = getJSON("avatars");
    EXPECT_EQ(index["count"], 1);
    ASSERT_TRUE(index["handles"].contains("+15550100142"));

    // The short path and the one that spells out "handle" must give the same picture.
    for (const char* path : {"avatars/+15550100142", "avatars/handle/+15550100142"}) {
        auto picture = get(path);
        ASSERT_EQ(picture.status, 200) << path;
        EXPECT_EQ(picture.headers["Content-Type"], "image/png"); // the photo has transparency
        EXPECT_EQ(picture.headers["Content-Disposition"], "inline; filename=\"avatar\"");
        // The stored photo is 64 pixels wide, so the reply is scaled up to the 256 pixels expected
        // here.
        EXPECT_EQ(test::decoded(picture.body).width(), 256);
    }
    struct Missing {
        std::string path;
        std::string detail;
    };
    // The first two are known kinds without a picture, and the detail repeats the full id. The
    // last is an unknown kind: its detail names the kind and leaves out the "x".
    const Missing missing[] = {
        {"avatars/ada@example.com", "no picture for ada@example.com"},
        {"avatars/chat/iMessage;+;chat1", "no picture for iMessage;+;chat1"},
        {"avatars/other/x", "avatars/other"},
    };
    for (const auto& m : missing) {
        auto response = get(m.path);
        EXPECT_EQ(response.status, 404) << m.path;
        EXPECT_EQ(JSONCoding::decode(response.body)["detail"], m.detail) << m.path;
    }
}

// A number stored formatted in the address book names the bare handle; the first contact of a key wins,
// and a handle nobody knows is not listed.
TEST_F(PeopleEndpointsTest, HandleNamesMatchContactsByKey) {
    fx.addHandle("+15550100");
    fx.addHandle("Ada@Example.com");
    fx.addHandle("+447700900123");
    fx.addHandle("+15559999");
    AddressBookWriter book(AddressBookWriter::sourcePath(fx.home(), "local"));
    book.add({.first = "Ana", .last = "Lima", .phones = {"+1 555 0100"}});
    // Without punctuation this is 15550100 again, the key of the entry above, so "Ana Other" must
    // not replace "Ana Lima".
    book.add({.first = "Ana", .last = "Other", .phones = {"+1 (555) 01-00"}});
    book.add({.first = "Ada", .emails = {"ada@example.COM"}});
    NickNameCacheWriter cards(NickNameCacheWriter::directoryOf(fx.home()));
    // The card has the national form and the handle the international one. Both end in 7700900123,
    // which is the key expected for them.
    cards.put("07700 900123", NickNameCacheWriter::card("Grace", std::nullopt, std::nullopt));

    auto names = getJSON("handle-names");
    ASSERT_EQ(names["count"], 3);
    // Collected by handle so that the checks do not depend on the order of the items. A missing
    // display_name becomes an empty string and shows up as a failed comparison.
    std::map<std::string, std::string> byHandle; // handle -> "key|name"
    for (const auto& item : names["items"])
        byHandle[item["handle"]] = item["key"].get<std::string>() + "|" + item.value("display_name", "");
    EXPECT_EQ(byHandle["+15550100"], "p:15550100|Ana Lima");
    EXPECT_EQ(byHandle["Ada@Example.com"], "e:ada@example.com|Ada");
    EXPECT_EQ(byHandle["+447700900123"], "p:7700900123|Grace");
    EXPECT_FALSE(byHandle.contains("+15559999"));
}

// In the Mac's region, numbers the address book holds in their national form name their handles, give
// them their pictures, and keep a shared card of the same number out of the contacts.
TEST_F(PeopleEndpointsTest, NationalNumbersNameTheirHandlesInTheMacsRegion) {
    // The same region goes to the pictures and to the endpoints, as each takes its own HandleKey.
    // Given to one alone, names and pictures could be matched by different rules.
    const HandleKey sweden("SE");
    Router swedish(fx.config());
    Avatars pictures(
        fx.home(), test::transcoder(), [] { return std::chrono::system_clock::now(); }, sweden);
    addPeopleEndpoints(swedish, *db, pictures, fx.home(), sweden);
    for (const char* handle : {"+46701234567", "+46812345678", "+33612345678"})
        fx.addHandle(handle);
    AddressBookWriter book(AddressBookWriter::sourcePath(fx.home(), "local"));
    void* buffer = nullptr;
    size_t length = 0;
    test::solidImage(32, 32, {200, 40, 40}).write_to_buffer(".jpg", &buffer, &length);
    std::string jpeg(static_cast<const char*>(buffer), length);
    g_free(buffer);
    // With Sweden's country code in place of the leading zero, 070-123 45 67 becomes +46701234567,
    // the first handle. In the same way 08-12 34 56 78 becomes +46812345678.
    book.add({.first = "Sven", .phones = {"070-123 45 67"}, .image = AddressBookWriter::inlineImage(jpeg)});
    book.add({.first = "Stina", .phones = {"08-12 34 56 78"}});
    // Read in Sweden, this is a Swedish number, not the French handle.
    book.add({.first = "Amélie", .phones = {"06 12 34 56 78"}});
    NickNameCacheWriter cards(NickNameCacheWriter::directoryOf(fx.home()));
    // The same number as Sven's entry in international form. The contacts must stay at three
    // instead of four, and the handle keeps the name "Sven".
    cards.put("+46701234567", NickNameCacheWriter::card("Sven S.", std::nullopt, std::nullopt));

    auto call = [&](const std::string& path) {
        HTTPRequest request;
        request.method = "GET";
        request.path = "/api/v1/" + path;
        request.headers["authorization"] = "Bearer " + fx.config().settings().token;
        auto response = swedish.route(request);
        EXPECT_EQ(response.status, 200) << path << ": " << response.body;
        return JSONCoding::decode(response.body);
    };
    std::map<std::string, std::string> named;
    // Kept in a variable because a loop directly over call(...)["items"] would refer into a
    // temporary, which before C++23 is gone when the loop body starts.
    const Json names = call("handle-names");
    for (const auto& item : names["items"])
        named[item["handle"]] = item["display_name"];
    // Comparing the whole map also shows that the French handle is left without a name.
    EXPECT_EQ(named,
              (std::map<std::string, std::string>{{"+46701234567", "Sven"}, {"+46812345678", "Stina"}}));
    EXPECT_EQ(call("contacts")["count"], 3);
    auto index = call("avatars");
    EXPECT_EQ(index["count"], 1);
    EXPECT_TRUE(index["handles"].contains("+46701234567"));
}

TEST_F(PeopleEndpointsTest, ContactsAndIndexAnswerWithoutTheMessagesDatabase) {
    // The file is removed after SetUp has built the routes, so the requests themselves meet the
    // missing database and must still answer 200.
    fs::remove(fx.databasePath());
    EXPECT_EQ(getJSON("contacts")["count"], 0);
    EXPECT_EQ(getJSON("handle-names")["count"], 0);
    // Compared as text, so that empty handles and chats stay objects rather than null or arrays.
    EXPECT_EQ(JSONCoding::encode(getJSON("avatars")), R"({"handles":{},"chats":{},"count":0})");
}

TEST_F(PeopleEndpointsTest, PinsOfConversationsBeyondTheNewestThousandAreReported) {
    int64_t quiet = fx.addChat("iMessage;-;quiet@example.com");
    fx.addText(quiet, "long ago", 1500000000);
    // The busy chats run from 1700000000 to 1700001099, all newer than the quiet one, which
    // therefore ranks 1101st by latest message.
    fx.writer().batch([&] {
        for (int i = 0; i < 1100; ++i)
            fx.addText(fx.addChat("iMessage;-;busy" + std::to_string(i) + "@example.com"), "hi",
                       1700000000 + i);
    });
    // Without a pin file the route still answers 200 and explains itself in the detail.
    EXPECT_EQ(getJSON("pins")["detail"], MessagesPins::noFileText);
    // The second pin differs from the stored chat in letter case. The reply must give the
    // database's spelling and keep the file's order.
    sample::PinFile::write(fx.home(), {"iMessage;-;busy1099@example.com", "IMESSAGE;-;QUIET@example.com"});
    EXPECT_EQ(
        JSONCoding::encode(getJSON("pins")),
        R"({"available":true,"chat_guids":["iMessage;-;busy1099@example.com","iMessage;-;quiet@example.com"]})");
}

} // namespace
} // namespace quorvel
