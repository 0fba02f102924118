/*
 * Runs `validRemote` over a table of links, each with the verdict expected. The function judges
 * the text alone, so the test needs no network and host names are not looked up. Accepted and
 * refused neighbours sit together to pin down where each rule ends.
 */
#include "resolve/remote.h"

#include <gtest/gtest.h>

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
      {"https://user@cdn.example.com/v.mp4", false},
      {"https://@cdn.example.com/v.mp4", false},
      {"https:///v.mp4", false},
      {"https:cdn.example.com", false},
      {"https://localhost/v.mp4", false},
      {"https://LOCALHOST:443/v.mp4", false},
      {"https://box.local/v.mp4", false},
      {"https://.local/v.mp4", false},
      {"https://local/v.mp4", true},
      {"https://127.0.0.1/v.mp4", false},
      {"https://[::1]/v.mp4", false},
      {"https://10.1.2.3/v.mp4", false},
      {"https://172.16.0.1/v.mp4", false},
      {"https://172.32.0.1/v.mp4", true},
      {"https://192.168.1.5/v.mp4", false},
      {"https://169.254.1.1/v.mp4", false},
      {"https://0.0.0.0/v.mp4", false},
      {"https://[::]/v.mp4", false},
      {"https://[fd00::1]/v.mp4", false},
      {"https://[fe80::1]/v.mp4", false},
      {"https://[::ffff:10.0.0.1]/v.mp4", false},
      // Characters no host may hold, also written as escapes.
      {"https://a b.example/v.mp4", false},
      {"https://a<b>.example/v.mp4", false},
      {"https://cdn.example%3C/v.mp4", false},
      {"https://cdn%20example/v.mp4", false},
      {"https://cdn.exa|mple/v.mp4", false},
      {"https://cdn.example\\evil/v.mp4", false},
      {"https://[::zz]/v.mp4", false},
      {"https://xn--bcher-kva.example/v.mp4", true},
      {"https://b\xC3\xBC" "cher.example/v.mp4", true},
      {"https://cdn_1.example/v.mp4", true},
      {"not a url", false},
      {"/mnt/SDCARD/v.mp4", false},
  };
  // Printing the link identifies the failing row.
  for (const auto& c : cases) EXPECT_EQ(validRemote(c.url), c.ok) << c.url;
}

}  // namespace
}  // namespace mvw
