// The worker's side of an input channel of the stream-copy bridge.
//
// The bridge fetches nothing itself: it reads each MP4 stream through a Unix-domain socket pair, asking
// for byte ranges and for the total size (the wire format is in input_channel_wire.h), and the worker
// answers from ranged HTTPS requests upstream. A request the server refuses (a length above
// vel::kMaxInputRead, a negative position, a position plus length beyond the signed 64-bit range) or
// cannot serve (the upstream fails) gets no reply: the channel is shut down instead.
//
// Reading sequentially reuses the open upstream body; only a read at another position (a seek inside
// the file) or a size query while the size is unknown opens the upstream again, with
// "Range: bytes=N-". An upstream answer is accepted when it is 206 (and its "Content-Range", when it
// has one, starts at N), or 200 at offset 0; the size comes from the total of "Content-Range" ("*"
// or anything but a number: unknown), or, at offset 0 without "Content-Range", from the content
// length. A body that ends before the known size is opened again at the position it reached (at
// most kInputReopens times within kInputReopenWindow for one read) before the end is answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "context.h"
#include "protocol/error.h"
#include "resolve/format.h"
#include "resolve/http_client.h"

namespace mvw {

inline constexpr int kInputReopens = 3;
inline constexpr auto kInputReopenWindow = std::chrono::seconds(10);

// One upstream answer to "Range: bytes=OFFSET-".
class UpstreamBody {
 public:
  virtual ~UpstreamBody() = default;
  long status = 0;
  std::string contentRange;    // empty when absent
  int64_t contentLength = -1;  // -1 when the answer gives none
  // Appends at most `max` body bytes to `out` (at least one unless at the end, then `*eof`).
  virtual Error read(std::string& out, size_t max, bool* eof) = 0;
};

// Sends the ranged GET for `offset`; an error when it cannot be built or sent.
using UpstreamGet = std::function<Error(int64_t offset, std::unique_ptr<UpstreamBody>& out)>;

// The ranged GETs of format `f` through the shared client, under `ctx`, with `cleanHeaders` of the
// format's header map.
UpstreamGet httpsUpstream(const vel::ContextPtr& ctx, HttpClient& client, const format& f);

// The first byte position of a "Content-Range" value ("bytes FIRST-LAST/TOTAL"): true with `*first`
// set when the value has one.
bool contentRangeStart(const std::string& contentRange, int64_t* first);

// The total of a "Content-Range" value: true with `*size` set (-1 for an unknown total) when the value
// splits at "/" into exactly two parts; false (size left as it was) otherwise.
bool contentRangeTotal(const std::string& contentRange, int64_t* size);

// Serves one channel until it ends, a request is refused or the upstream fails. `fd` is the worker's
// end of the socket pair; it is shut down (not closed: its owner closes it) when the server stops.
void serveInput(int fd, const UpstreamGet& get);

}  // namespace mvw
