// Links from outside (the host's "prepare", yt-dlp's output, the video site's replies, redirects)
// through the worker's URL rules: parsing, the remote-address rule, YouTube ids and source keys, the
// extractor's target, stream expiry, the dial rule on literal addresses and SD-card path cleaning.
#include <chrono>

#include "fuzz_check.h"
#include "lookup/search.h"
#include "public_address.h"
#include "resolve/choice.h"
#include "resolve/extractor.h"
#include "resolve/local_path.h"
#include "resolve/remote.h"
#include "resolve/url.h"
#include "resolve/video_source.h"

namespace {

void check_url(const std::string& text) {
  if (const auto url = mvw::parseUrl(text)) {
    url->hostname();
    url->port();
    url->queryFirst("v");
    url->queryFirst("expire");
  }
  mvw::unescapeUrl(text, true);
  mvw::unescapeUrl(text, false);

  if (mvw::validRemote(text)) {
    const auto url = mvw::parseUrl(text);
    FUZZ_CHECK(url && url->scheme == "https" && !url->hasUser && !url->hostname().empty());
  }
  const std::string id = mvw::youtubeID(text);
  if (!id.empty()) {
    FUZZ_CHECK(mvw::validVideoID(id));
    FUZZ_CHECK(mvw::sourceKey(text) == "youtube:" + id);
  }
  mvw::extractorTarget(text);

  const auto now = mvw::WallClock::now();
  const auto until = mvw::expiry(text, now);
  FUZZ_CHECK(until <= now + std::chrono::seconds(240));

  vel::public_unicast_text(text);
}

void check_paths(const std::string& a, const std::string& b) {
  const std::string clean = mvw::cleanPath(a);
  FUZZ_CHECK(mvw::cleanPath(clean) == clean);
  const std::string base = mvw::cleanPath("/" + a), target = mvw::cleanPath("/" + b);
  const std::string relative = mvw::relativePath(base, target);
  FUZZ_CHECK(mvw::cleanPath(base + "/" + relative) == target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz_text(data, size));
  check_url(text);
  const size_t split = text.find('\0');
  if (split != std::string::npos) {
    check_paths(text.substr(0, split), text.substr(split + 1));
  } else {
    check_paths(text, "");
  }
  return 0;
}
