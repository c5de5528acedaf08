// The address policy over IPv4, IPv6 and IPv4 embedded in IPv6.
#include "orvel/net/ip.h"

#include <gtest/gtest.h>

namespace orvel::net {
namespace {

TEST(IpPolicy, RangesTable) {
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"169.254.169.254", false},
      {"0.0.0.0", false},
      {"100.64.0.0", false},
      {"100.63.255.255", true},
      {"192.0.0.9", false},
      {"192.0.2.1", false},
      {"192.0.1.1", true},
      {"192.88.99.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.1", true},
      {"198.51.100.7", false},
      {"198.51.101.1", true},
      {"203.0.113.9", false},
      {"203.0.114.1", true},
      {"224.0.0.1", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"8.8.8.8", true},
      {"fd00::1", false},
      {"fe80::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
      {"64:ff9b::a00:1", false},
      {"64:ff9b::808:808", true},
      {"2001:db8::1", false},
      {"2001::1", false},
      {"2001:1ff::1", false},
      {"2001:200::1", true},
      {"3fff::1", false},
      {"3fff:1000::1", true},
      {"100::1", false},
      {"2a01:4f8::1", true},
      {"::", false},
      {"::a00:1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"2002:a00:1::", false},
      {"2002:808:808::", true},
      {"4000::1", false},
      {"::2", false},
  };
  const IpPolicy policy;
  for (const auto& c : cases) {
    auto ip = IpAddress::parse(c.address);
    // The parse must succeed before the result is dereferenced, so a mistyped row stops the test
    // here and names its address.
    ASSERT_TRUE(ip) << c.address;
    EXPECT_EQ(policy.allows(*ip), c.allowed) << c.address;
  }
}

TEST(IpPolicy, LoopbackFollowsTheFlagEverywhere) {
  for (const char* address : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1",
                              "2002:7f00:1::", "64:ff9b::7f00:1", "::7f00:1"}) {
    auto ip = IpAddress::parse(address);
    ASSERT_TRUE(ip) << address;
    EXPECT_FALSE(IpPolicy{.allow_loopback = false}.allows(*ip)) << address;
    EXPECT_TRUE(IpPolicy{.allow_loopback = true}.allows(*ip)) << address;
  }
}

}  // namespace
}  // namespace orvel::net
