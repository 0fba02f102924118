#include "public_dial.h"

#include <gtest/gtest.h>

namespace mvw {
namespace {

// The dial rule is tested on its own: the resolver puts private addresses after public ones, so a
// connection test alone would pass without it.
TEST(DialAllowed, Table) {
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
      {"::ffff:192.168.1.5", false}, {"::ffff:203.0.113.10", true}, {"not-an-ip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dialAllowedText(c.ip), c.ok) << c.ip;
}

}  // namespace
}  // namespace mvw
