/*
 * Checks how network interfaces become the addresses offered for pairing. Most cases feed
 * hand-made scans of name, address and a Wi-Fi flag through ranking, labelling and selection, so
 * they don't depend on the machine; one case reads the real interfaces and can therefore only
 * check what must be absent.
 */
#include "identity/NetworkInfo.h"

#include <gtest/gtest.h>

using namespace quorvel;
using NetworkInfo::Interface;

TEST(NetworkInfo, RankingAndLabels) {
    std::vector<Interface> scan = {{"utun2", "10.8.0.2", false},
                                   {"bridge100", "192.168.64.1", false},
                                   {"utun4", "100.101.102.103", false},
                                   {"en0", "192.168.1.20", true},
                                   {"en5", "10.0.0.5", false}};
    // The scan is out of order on purpose: its entries come back as numbers 4, 5, 3, 2 and 1. The
    // two utun entries land apart because one address lies in the shared range and the other
    // doesn't.
    auto ranked = NetworkInfo::ranked(scan);
    std::vector<std::string> order;
    for (const auto& i : ranked)
        order.push_back(i.address);
    EXPECT_EQ(order, (std::vector<std::string>{"192.168.1.20", "10.0.0.5", "100.101.102.103", "192.168.64.1",
                                               "10.8.0.2"}));
    std::vector<std::string> labels;
    for (const auto& i : ranked)
        labels.push_back(i.label());
    EXPECT_EQ(labels, (std::vector<std::string>{"192.168.1.20 \u2014 Wi-Fi", "10.0.0.5 \u2014 Ethernet",
                                                "100.101.102.103 \u2014 Tailscale, reachable anywhere",
                                                "192.168.64.1 \u2014 bridge100", "10.8.0.2 \u2014 VPN"}));
    auto choices = NetworkInfo::addressChoices(ranked);
    // Loopback was not in the scan; it is added behind the ranked addresses.
    EXPECT_EQ(choices.addresses.back(), "127.0.0.1");
    EXPECT_EQ(choices.labelFor("127.0.0.1"), "127.0.0.1 \u2014 this Mac only, for an SSH tunnel");
    EXPECT_EQ(choices.tailscaleAddress, "100.101.102.103");
}

TEST(NetworkInfo, SharedAddressSpace) {
    for (const char* yes : {"100.64.0.1", "100.127.255.254", "100.100.1.1"})
        EXPECT_TRUE(NetworkInfo::isCGNAT(yes)) << yes;
    for (const char* no : {"100.63.1.1", "100.128.0.1", "10.64.0.1", "100.64.1", "abc"})
        EXPECT_FALSE(NetworkInfo::isCGNAT(no)) << no;
    // A utun name alone gives the VPN label; the Tailscale one also needs an address in the shared
    // range.
    EXPECT_EQ(NetworkInfo::Interface({"utun3", "100.63.1.1", false}).label(), "100.63.1.1 \u2014 VPN");
}

TEST(NetworkInfo, LocalScanOffersNoLoopbackOrLinkLocal) {
    for (const auto& i : NetworkInfo::localAddresses()) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_NE(i.address.rfind("127.", 0), 0u);
        EXPECT_NE(i.address.rfind("169.254.", 0), 0u);
        EXPECT_EQ(i.address.find(':'), std::string::npos);
    }
}

TEST(NetworkInfo, PairingAddress) {
    std::vector<Interface> scan = {{"en0", "192.168.1.20", true}, {"utun4", "100.101.102.103", false}};
    // With the last argument false the answer is loopback, even for an address the scan holds.
    EXPECT_EQ(NetworkInfo::pairingAddress(scan, "100.101.102.103", false), "127.0.0.1");
    EXPECT_EQ(NetworkInfo::pairingAddress(scan, "127.0.0.1", true), "127.0.0.1");
    EXPECT_EQ(NetworkInfo::pairingAddress(scan, "100.101.102.103", true), "100.101.102.103");
    // An address that the scan lacks gives way to its first entry, and an empty scan to loopback.
    EXPECT_EQ(NetworkInfo::pairingAddress(scan, "10.9.9.9", true), "192.168.1.20");
    EXPECT_EQ(NetworkInfo::pairingAddress(scan, std::nullopt, true), "192.168.1.20");
    EXPECT_EQ(NetworkInfo::pairingAddress({}, std::nullopt, true), "127.0.0.1");
}

TEST(NetworkInfo, TailscaleStatusParsing) {
    EXPECT_EQ(NetworkInfo::tailscaleDNSNameFromStatus(R"({"Self":{"DNSName":"mac.tail1234.ts.net."}})"),
              "mac.tail1234.ts.net");
    // A lone dot leaves no name once the trailing dot is dropped, so it counts as absent.
    for (const char* bad :
         {R"({"Self":{"DNSName":"."}})", R"({"Self":{"DNSName":5}})", R"({"Self":[]})", "[]", "nope"})
        EXPECT_FALSE(NetworkInfo::tailscaleDNSNameFromStatus(bad)) << bad;
}
