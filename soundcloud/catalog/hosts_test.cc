#include "catalog/hosts.h"

#include <gtest/gtest.h>

namespace vel::soundcloud {
namespace {

struct HostCase {
  const char* url;
  bool link;
  bool media;
};

TEST(HostAllowLists, Table) {
  const HostCase cases[] = {
      {"https://soundcloud.com/artist/track", true, false},
      {"https://www.soundcloud.com/a", true, false},
      {"https://on.soundcloud.com/xyz", true, false},
      {"HTTPS://SOUNDCLOUD.COM/a", true, false},
      {"https://soundcloud.com:443/a", true, false},
      {"https://soundcloud.com:8443/a", false, false},
      {"http://soundcloud.com/a", false, false},
      {"https://user@soundcloud.com/a", false, false},
      {"https://:pw@soundcloud.com/a", false, false},
      {"https://soundcloud.com./a", false, false},
      {"https://m.soundcloud.com/a", false, false},
      {"https://evilsoundcloud.com/a", false, false},
      {"https://api-v2.soundcloud.com/tracks", false, true},
      {"https://playback.media-streaming.soundcloud.cloud/x.m3u8", false, true},
      {"https://sndcdn.com/x", false, true},
      {"https://cf-hls-media.sndcdn.com/playlist/x.m3u8", false, true},
      {"https://a.b.sndcdn.com/x", false, true},
      {"https://evilsndcdn.com/x", false, false},
      {"https://sndcdn.com.evil.test/x", false, false},
      {"https://cf.sndcdn.com:8443/x", false, false},
      {"http://cf.sndcdn.com/x", false, false},
      {"https://u:p@cf.sndcdn.com/x", false, false},
      {"https://x.playback.media-streaming.soundcloud.cloud/x", false, false},
      {"https://203.0.113.10/x", false, false},
      {"https://[2001:db8::10]/x", false, false},
      {"wss://cf.sndcdn.com/x", false, false},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(is_link_url(*url), c.link) << c.url;
    EXPECT_EQ(is_media_url(*url), c.media) << c.url;
  }
}

TEST(PublicHttpsUrl, Table) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://lrclib.net/api/search", true},
      {"https://lrclib.net:8443/api", true},
      {"https://203.0.113.10/x", true},
      {"https://[2001:db8::10]/x", true},
      {"http://lrclib.net/x", false},
      {"https://u@lrclib.net/x", false},
      {"https://:p@lrclib.net/x", false},
      {"https://localhost/x", false},
      {"https://LOCALHOST/x", false},
      {"https://printer.local/x", false},
      {"https://127.0.0.1/x", false},
      {"https://0x7f.1/x", false},
      {"https://2130706433/x", false},
      {"https://192.168.1.5/x", false},
      {"https://10.0.0.1/x", false},
      {"https://169.254.169.254/x", false},
      {"https://[::1]/x", false},
      {"https://[::ffff:192.168.1.5]/x", false},
      {"https://[fe80::1]/x", false},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(is_public_https_url(*url), c.ok) << c.url;
  }
}

TEST(HostAllowLists, SaveFailedReason) {
  EXPECT_EQ(save_failed_reason(std::make_error_code(std::errc::permission_denied)), "credentials_save_failed");
}

}  // namespace
}  // namespace vel::soundcloud
