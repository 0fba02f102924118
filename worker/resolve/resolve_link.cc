// `resolveVideo` for links that are not YouTube sources: a direct ".mp4" file is checked by reading
// its first bytes; any other page goes to the bounded yt-dlp extraction when that is allowed.
#include "protocol/worker.h"
#include "resolve/ascii.h"
#include "resolve/clean_headers.h"
#include "resolve/extractor.h"
#include "resolve/probe.h"
#include "resolve/url.h"

namespace mvw {

Error worker::resolveLink(const vel::ContextPtr& ctx, const std::string& key, int64_t quality,
                          bool extractorAllowed, choice& out) {
  const auto u = parseUrl(key);
  const std::string path = u ? asciiLower(u->path) : std::string();
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".mp4") == 0) {
    choice c;
    c.Video.Protocol = "https";
    c.Video.Ext = "mp4";
    c.Video.URL = key;
    c.Video.Headers = {{"User-Agent", kUserAgent}};
    c.Expires = expiry(key);
    c.Source = key;
    if (Error err = probe(*client, ctx, c.Video)) return err;
    out = rememberChoice(key, quality, c);
    return Error();
  }
  if (!extractorAllowed) return Error("Automatic videos use YouTube only");
  return resolveExtractor(*this, ctx, key, quality, out);
}

}  // namespace mvw
