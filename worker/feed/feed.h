// The split-stream feed: one MPEG transport stream at "/TOKEN/mv.ts" for a video whose picture and
// sound come as two separate MP4 streams. TOKEN is a random token made as a relay's, so only the
// player that was given the URL can take the one stream.
//
// The stock player reads one URL. For a split choice the session starts this feed instead of a relay:
// a loopback HTTP server whose first acceptable request runs the stream-copy bridge
// ("vel-mv-remux.elf", found with `bin`) with the start position in milliseconds as its only argument
// and two input channels (see input_server.h) as its descriptors 3 (video) and 4 (audio), and streams
// the bridge's standard output as the response body ("video/mp2t", no length, flushed piece by piece).
//
// The endpoint's answers:
//   GET /TOKEN/mv.ts (any query), no "Range" or "bytes=0-"   200, the stream (once per feed)
//   the same after the stream was taken                      409 "Stream already opened"
//   any other "Range"                                        416 "Use restart-at-time for live DASH seeking"
//   any other path (a bare "/mv.ts" too) or method           404 "404 page not found"
//   socket pair failure                                      500 "socket"
//   bridge start failure                                     500 "remux"
// The stream is taken by the first request that passes the checks, even when that request fails
// later; a seek needs a new feed.
//
// Lifetime: the bridge runs while the request that took the stream runs. It is killed (its whole
// process group, SIGKILL) when the player goes away, when the feed is stopped, or when the session's
// context ends; its exit status and standard error are not looked at. The stop function ends all that
// and returns once the request has finished its clean-up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "context.h"
#include "feed/input_server.h"
#include "protocol/error.h"
#include "resolve/choice.h"
#include "resolve/http_client.h"

namespace mvw {

// Starts the feed of split choice `c` (its `Video` and `Audio` formats are copied). On success sets
// `url` to "http://127.0.0.1:PORT/TOKEN/mv.ts", `stop` to the stop function (safe to call more than
// once) and, when given, `*secret` to the token's secret part. Fails with "Native stream-copy bridge
// is missing" when the bridge is not found, or with the token's or the listener's error; nothing runs
// after a failure. `client` must outlive the feed. `shownStart`, when set, is called once (from the
// request's thread) with the media time in ms of the stream's first picture, which lies before
// `startMs` when the video has no keyframe there (see ts_start.h).
Error startRemux(const vel::ContextPtr& sessionCtx, HttpClient& client, int64_t startMs, const choice& c,
                 std::string& url, std::function<void()>& stop, std::string* secret = nullptr,
                 std::function<void(int64_t)> shownStart = nullptr);

// The same with the bridge program and the upstream given (for tests): `upstream` makes the ranged
// GETs of one format under the bridge's context.
using UpstreamFactory = std::function<UpstreamGet(const vel::ContextPtr& ctx, const format& f)>;
Error startFeed(const vel::ContextPtr& sessionCtx, const std::string& bridge, UpstreamFactory upstream,
                int64_t startMs, const choice& c, std::string& url, std::function<void()>& stop,
                std::string* secret = nullptr, std::function<void(int64_t)> shownStart = nullptr);

}  // namespace mvw
