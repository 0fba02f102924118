#include "public_dial.h"

#include <gtest/gtest.h>

#include "clean_headers.h"
#include "remote.h"

namespace mvw {
namespace {

TEST(ValidRemote, Table) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://cdn.example.com/v.mp4", true},
      {"HTTPS://cdn.example.com/v.mp4", true},
      {"https://cdn.example.com:8443/v.mp4", true},
      {"https://203.0.113.10/v.mp4", true},
      {"https://[2001:db8::10]/v.mp4", true},
      {"http://cdn.example.com/v.mp4", false},
      {"ftp://cdn.example.com/v.mp4", false},
      {"https://user:pw@cdn.example.com/v.mp4", false},
      {"https://@cdn.example.com/v.mp4", false},
      {"https://[::1]/v.mp4", false},
      {"https://127.0.0.1/v.mp4", false},
      {"https://10.1.2.3/v.mp4", false},
      {"https://172.16.0.1/", false},
      {"https://172.32.0.1/", true},
      {"https://192.168.1.5/", false},
      {"https://169.254.1.1/", false},
      {"https://0.0.0.0/", false},
      {"https://[::]/", false},
      {"https://[fe80::1]/", false},
      {"https://[fd00::1]/", false},
      {"https://[::ffff:10.0.0.1]/", false},
      {"https://LOCALHOST/v.mp4", false},
      {"https://printer.local/v.mp4", false},
      {"https://.local/", false},
      {"https://Box.LOCAL./", true},  // a trailing dot is another name; its addresses are tested at connect
      {"https:///v.mp4", false},
      {"https://", false},
      {"cdn.example.com/v.mp4", false},
      {"", false},
      {"https://cdn.example.com/a\nb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validRemote(c.url), c.ok) << c.url;
}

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

TEST(CleanHeaders, KeepsOnlyTheFiveNamedHeaders) {
  HeaderMap got = cleanHeaders({{"referer", "https://www.example.com/"},
                                {"Cookie", "secret=1"},
                                {"User-Agent", "evil\nInjected: 1"}});
  HeaderMap want = {{"User-Agent", kUserAgent}, {"Referer", "https://www.example.com/"}};
  EXPECT_EQ(got, want);
}

TEST(CleanHeaders, DefaultsAndLimits) {
  EXPECT_EQ(cleanHeaders({}), (HeaderMap{{"User-Agent", kUserAgent}}));
  HeaderMap got = cleanHeaders({{"ORIGIN", "https://o.example"},
                                {"accept", "*/*"},
                                {"Accept-Language", std::string(2047, 'a')},
                                {"user-agent", "Agent/1"},
                                {"X-Other", "1"}});
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(got["User-Agent"], "Agent/1");
  EXPECT_EQ(got["Origin"], "https://o.example");
  EXPECT_EQ(got["Accept"], "*/*");
  EXPECT_EQ(got["Accept-Language"].size(), 2047u);
  EXPECT_EQ(cleanHeaders({{"Accept-Language", std::string(2048, 'a')}}).count("Accept-Language"), 0u);
  EXPECT_EQ(cleanHeaders({{"Referer", "a\rb"}}).count("Referer"), 0u);
}

}  // namespace
}  // namespace mvw
