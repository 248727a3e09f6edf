#include "messages/ChatDatabase.h"
#include "people/Avatars.h"
#include "people/PeopleEndpoints.h"
#include "sample/DemoHome.h"
#include "settings/Config.h"
#include "support/TempDirectory.h"
#include "support/TestDecoders.h"
#include "support/TestImages.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// The demo home as a client sees its people: built aside and moved into place, so that every path it
// names must still hold at its final place.
TEST(DemoPeople, ContactsPicturesOfEachOriginAndPins) {
    test::TempDirectory support;
    std::string home = sample::DemoHome::ensure(support.path());
    Config config(support.path());
    ChatDatabase db(home + "/Library/Messages/chat.db", home, config, support.path());
    Avatars avatars(home, test::transcoder());
    Router router(config);
    addPeopleEndpoints(router, db, avatars, home);
    auto get = [&](const std::string& path) {
        HTTPRequest request;
        request.method = "GET";
        request.path = "/api/v1/" + path;
        request.headers["authorization"] = "Bearer " + config.settings().token;
        return router.route(request);
    };

    auto contacts = JSONCoding::decode(get("contacts").body);
    ASSERT_GE(contacts["count"].get<int>(), 3);
    const auto& items = contacts["items"];
    EXPECT_FALSE(items.front()["from_shared_card"].get<bool>());
    EXPECT_EQ(items.back()["id"], "shared:grace@example.org");
    for (const auto& item : items)
        EXPECT_NE(item["display_name"], "Sammy") << "a shared card of a known number is left out";

    auto index = JSONCoding::decode(get("avatars").body);
    // A poster, an inline address-book photo, one in the external-data directory, and a group photo.
    for (const char* handle : {"grace@example.org", "+15550100", "+15550142"})
        EXPECT_TRUE(index["handles"].contains(handle)) << handle;
    EXPECT_TRUE(index["chats"].contains("iMessage;+;chat480211937"));
    for (const char* path : {"avatars/grace@example.org", "avatars/handle/+15550100", "avatars/+15550142",
                             "avatars/chat/iMessage;+;chat480211937"}) {
        auto picture = get(path);
        ASSERT_EQ(picture.status, 200) << path;
        EXPECT_EQ(test::decoded(picture.body).width(), 256) << path;
    }

    EXPECT_EQ(JSONCoding::encode(JSONCoding::decode(get("pins").body)),
              R"({"available":true,"chat_guids":["iMessage;+;chat480211937","iMessage;-;ada@example.com"]})");
}

} // namespace
} // namespace quorvel
