#include "http/MemoryReturn.h"

#include "TLSTestClient.h"
#include "TestServer.h"

#include <gtest/gtest.h>

using namespace quorvel;

// The memory a flood freed goes back once many connections have closed, once for the whole flood.
TEST(MemoryReturn, ManyClosedConnectionsGiveTheirMemoryBackOnceTheyHaveGone) {
    test::TestServer server([](const HTTPRequest&) { return HTTPResponse{}; });
    auto flood = [&] {
        for (size_t i = 0; i < MemoryReturn::closesBeforeReturn; ++i) {
            test::TLSTestClient client;
            ASSERT_TRUE(client.connect(server.port()));
        }
    };
    flood();
    EXPECT_TRUE(test::eventually([&] { return server.server().memoryReturns() == 1; }));
    flood();
    EXPECT_TRUE(test::eventually([&] { return server.server().memoryReturns() == 2; }));
}
