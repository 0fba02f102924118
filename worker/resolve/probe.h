// Stream checks: a format that the metadata calls an H.264/AAC MP4 may still not be one (an expired
// URL, an error status, an ignored or wrong byte range, an HLS playlist, an HTML page). Before a
// choice is handed to the host, each of its streams is fetched once, its first 4 KiB only, and the
// bytes must begin with an MP4 box. `playable` combines `choose` with these checks and chooses again
// without a stream that failed, at most three times.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "context.h"
#include "protocol/error.h"
#include "resolve/choose.h"
#include "resolve/http_client.h"

namespace mvw {

// True when `bytes` (the first bytes of a body) begin with an MP4 box header: at least 12 bytes, a
// big-endian size of 0, 1 or at least 8, and the type "ftyp", "styp", "moov", "free" or "wide".
bool mp4BoxStart(std::string_view bytes);

// Fetches the first 4 KiB of `f` (3 s limit inside `ctx`) and checks status, range, type and bytes.
Error probe(HttpClient& client, const vel::ContextPtr& ctx, const format& f);

// `text` when it is at most 32 bytes of ASCII letters, digits, "_" and "-" (or empty); else "unknown".
std::string safeID(std::string_view text);

using ProbeFn = std::function<Error(const vel::ContextPtr&, const format&)>;
using DiagnosticFn = std::function<void(const std::string&)>;

// Chooses the streams of `s` for `quality` and checks them (video and audio in parallel) with
// `probeFn`; a failed stream is reported through `diagnostic`, removed from `s`, and the choice made
// again, at most three passes. After a failed check, the error returned is the last check's.
Error playable(const vel::ContextPtr& ctx, int64_t quality, selection& s, const ProbeFn& probeFn,
               const DiagnosticFn& diagnostic, choice& out);

}  // namespace mvw
