/*
 * Checks how one local address is chosen from a list, how the machine's own addresses are listed,
 * and how patterns match text. The choice is tested on hand-built socket addresses, so its results
 * do not depend on the host. The listing runs against the real interfaces and can therefore check
 * only order and address family.
 */
#include "sentry/local_ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

#include "testing/status.h"

namespace sv::sentry {
namespace {

InterfaceAddress addr(unsigned index, const char* ip) {
    InterfaceAddress a;
    a.index = index;
    if (std::strchr(ip, ':') == nullptr) {
        auto& in = reinterpret_cast<sockaddr_in&>(a.addr);
        in.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &in.sin_addr);
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(a.addr);
        in6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, ip, &in6.sin6_addr);
    }
    return a;
}

TEST(PickLocalIP, FirstNonLoopbackAddressWins) {
    struct Case {
        std::string name;
        std::vector<InterfaceAddress> addrs;
        std::string want;  // "" for the error
    };
    const Case cases[] = {
        {"v4 before v6", {addr(1, "127.0.0.1"), addr(1, "::1"), addr(2, "10.0.0.5"), addr(2, "fe80::1")}, "10.0.0.5"},
        {"v6 first is taken", {addr(1, "127.0.0.1"), addr(2, "fe80::1"), addr(2, "10.0.0.5")}, "fe80::1"},
        {"shortest v6 form", {addr(2, "2001:0db8:0000:0000:0000:0000:0000:0001")}, "2001:db8::1"},
        {"mapped v4 prints dotted", {addr(2, "::ffff:192.168.1.9")}, "192.168.1.9"},
        {"mapped loopback is loopback", {addr(1, "::ffff:127.0.0.1"), addr(2, "172.16.0.1")}, "172.16.0.1"},
        {"all of 127/8 is loopback", {addr(1, "127.1.2.3"), addr(2, "192.0.2.1")}, "192.0.2.1"},
        {"only loopback", {addr(1, "127.0.0.1"), addr(1, "::1")}, ""},
        {"nothing", {}, ""},
    };
    for (const auto& c : cases) {
        auto got = PickLocalIP(c.addrs);
        if (c.want.empty()) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().Text(), "could not determine local IP address") << c.name;
        } else {
            SV_ASSERT_OK(got) << c.name;
            EXPECT_EQ(*got, c.want) << c.name;
        }
    }
}

TEST(ListInterfaceAddresses, GroupsByInterfaceIndex) {
    auto addrs = ListInterfaceAddresses();
    SV_ASSERT_OK(addrs);
    // Equal neighbours are allowed since one interface can hold several addresses. Starting at 1
    // keeps i - 1 valid and lets an empty list pass.
    for (size_t i = 1; i < addrs->size(); ++i) EXPECT_LE((*addrs)[i - 1].index, (*addrs)[i].index);
    for (const auto& a : *addrs) EXPECT_TRUE(a.addr.ss_family == AF_INET || a.addr.ss_family == AF_INET6);
}

TEST(StringMatch, SearchesAnywhereUnlessAnchored) {
    struct Case {
        std::string pattern, text;
        bool want;
    };
    // A pattern that does not compile gives false even against identical text, an empty one
    // matches, and letter case counts.
    const Case cases[] = {
        {"^a.*z$", "abz", true},
        {"^a.*z$", "abzz!", false},
        {"b", "abc", true},
        {"(unbalanced", "(unbalanced", false},
        {"[", "[", false},
        {"", "anything", true},
        {".*\\.tmp\\.example$", "srv.tmp.example", true},
        {".*\\.tmp\\.example$", "srv.TMP.example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(StringMatch(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace sv::sentry
