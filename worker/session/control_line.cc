#include "session/control_line.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "atomic_file.h"

namespace mvw {

namespace {

// The player side reads every field after the sequence number as a 32-bit number and ignores a line
// with one that does not fit, and with it every later steering of the session. A host value past that
// range (a seek far beyond any video, a huge layout) is written at the range's edge instead.
int64_t fit32(int64_t v) {
  return std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                             std::numeric_limits<int32_t>::max());
}

}  // namespace

std::string formatControlLine(const ControlState& s) {
  char buf[256];
  const int n =
      std::snprintf(buf, sizeof buf,
                    "%" PRIu64 " state %d %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64
                    " %" PRId64 " %" PRId64 " %" PRId64 "\n",
                    s.sequence, s.paused ? 1 : 0, fit32(s.volume), fit32(s.x), fit32(s.y),
                    fit32(s.w), fit32(s.h), fit32(s.seekSeq), fit32(s.seekMS), fit32(s.hidden));
  return std::string(buf, static_cast<size_t>(n));
}

std::string writeControlLine(const std::string& dir, const ControlState& state) {
  return vel::replace_file(dir + "/control", dir + "/control.tmp", formatControlLine(state), {.mode = 0600});
}

}  // namespace mvw
