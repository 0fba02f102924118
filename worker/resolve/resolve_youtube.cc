// `resolveVideo` for a YouTube source: the player data first, under its own 5 s limit and with the
// stream checks, then, when allowed, one bounded yt-dlp extraction on the caller's context.
#include <cstdio>

#include "lookup/youtube.h"
#include "protocol/worker.h"
#include "resolve/extractor.h"
#include "resolve/probe.h"
#include "resolve/video_source.h"

namespace mvw {

Error worker::resolveYouTube(const vel::ContextPtr& ctx, const std::string& key, int64_t quality,
                             bool extractorAllowed, choice& out) {
  const auto started = vel::Clock::now();
  auto direct = vel::Context::with_timeout(ctx, std::chrono::seconds(5));
  selection s;
  choice c;
  Error err = youtubePlayer(*this, direct, youtubeID(key), s);
  if (!err) {
    err = playable(
        direct, quality, s, [this](const vel::ContextPtr& pc, const format& f) { return probe(*client, pc, f); },
        [this](const std::string& text) { diagnostic(text); }, c);
  }
  direct->cancel();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(vel::Clock::now() - started).count();
  char line[96];
  std::snprintf(line, sizeof line, "YouTube direct resolve: %lldms success=%s", static_cast<long long>(ms),
                err ? "false" : "true");
  diagnostic(line);
  if (!err) {
    out = rememberChoice(key, quality, c);
    return Error();
  }
  if (extractorAllowed) return resolveExtractor(*this, ctx, key, quality, out);
  return err;
}

}  // namespace mvw
