#include "session/control_line.h"

#include <cinttypes>
#include <cstdio>

#include "atomic_file.h"

namespace mvw {

std::string formatControlLine(const ControlState& s) {
  char buf[256];
  const int n = std::snprintf(buf, sizeof buf,
                              "%" PRIu64 " state %d %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64
                              " %" PRId64 " %" PRId64 " %" PRId64 "\n",
                              s.sequence, s.paused ? 1 : 0, s.volume, s.x, s.y, s.w, s.h, s.seekSeq,
                              s.seekMS, s.hidden);
  return std::string(buf, static_cast<size_t>(n));
}

std::string writeControlLine(const std::string& dir, const ControlState& state) {
  return vel::replace_file(dir + "/control", dir + "/control.tmp", formatControlLine(state), {.mode = 0600});
}

}  // namespace mvw
