// URLs from outside the service (page links from the host, media addresses from yt-dlp, playlists
// and redirects) through the parser and the two allow-lists. A parsed URL written out and parsed again
// must give the same URL, and an accepted link or media address must be HTTPS on port 443.
#include "catalog/hosts.h"
#include "catalog/url.h"
#include "fuzz_check.h"

using namespace vel::soundcloud;

namespace {

void check(const Url& url) {
  const std::string href = url.href();
  const auto again = parse_url(href);
  FUZZ_CHECK(again && again->href() == href);
  url.href_without_fragment();
  url.path_string();
  if (is_link_url(url) || is_media_url(url)) {
    FUZZ_CHECK(url.scheme == "https" && url.port_or_default() == 443 && url.host_is_domain());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz_text(data, size);
  if (const auto url = parse_url(text)) check(*url);
  // Relative references, as playlists and redirects give them, against a media address.
  static const Url kBase = *parse_url("https://cf-hls-media.sndcdn.com/playlist/abc/0/30/a.m3u8?Policy=x");
  if (const auto url = parse_url(text, &kBase)) check(*url);
  form_urlencode(text);
  return 0;
}
