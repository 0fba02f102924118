#include "public_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace vel {
namespace {

// The rule is tested on its own: the resolver puts private addresses after public ones, so a
// connection test alone would pass without it.
TEST(PublicAddress, Table) {
  struct Case {
    const char* ip;
    bool ok;
  } cases[] = {
      {"203.0.113.10", true},  {"8.8.8.8", true},          {"2001:db8::10", true},
      {"192.168.1.5", false},  {"10.0.0.1", false},        {"172.16.5.4", false},
      {"172.31.255.255", false}, {"172.32.0.1", true},     {"127.0.0.1", false},
      {"127.8.8.8", false},    {"0.0.0.0", false},         {"169.254.169.254", false},
      {"224.0.0.1", false},    {"239.255.255.250", false}, {"255.255.255.255", false},
      {"::1", false},          {"::", false},              {"fe80::1", false},
      {"fc00::1", false},      {"fdff::1", false},         {"ff02::1", false},
      {"::ffff:192.168.1.5", false}, {"::ffff:203.0.113.10", true}, {"not-an-ip", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(public_unicast_text(c.ip), c.ok) << c.ip;
}

TEST(PublicAddress, SocketAddresses) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "203.0.113.10", &v4.sin_addr);
  EXPECT_TRUE(public_unicast(reinterpret_cast<sockaddr*>(&v4), sizeof v4));
  EXPECT_FALSE(public_unicast(reinterpret_cast<sockaddr*>(&v4), sizeof v4 - 1));  // short
  inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
  EXPECT_FALSE(public_unicast(reinterpret_cast<sockaddr*>(&v4), sizeof v4));
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:10.1.2.3", &v6.sin6_addr);
  EXPECT_FALSE(public_unicast(reinterpret_cast<sockaddr*>(&v6), sizeof v6));
  inet_pton(AF_INET6, "2001:db8::10", &v6.sin6_addr);
  EXPECT_TRUE(public_unicast(reinterpret_cast<sockaddr*>(&v6), sizeof v6));
  EXPECT_FALSE(public_unicast(nullptr, 0));
}

}  // namespace
}  // namespace vel
