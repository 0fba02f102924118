// The control line that steers a stock-player session through the file "control" of its directory.
//
// The line always carries the whole wanted state, so the player side needs only the newest line; the
// file is replaced whole through "control.tmp" and one rename, so a reader never sees half a line.
#pragma once

#include <cstdint>
#include <string>

namespace mvw {

struct ControlState {
  uint64_t sequence = 0;  // the worker's line number, one more for every line it writes
  bool paused = false;
  int64_t volume = 0;
  int64_t x = 0, y = 0, w = 0, h = 0;
  int64_t seekSeq = 0;  // number of seeks applied in the session
  int64_t seekMS = 0;   // target of the last seek
  int64_t hidden = 0;
};

// "%d state %d %d %d %d %d %d %d %d %d\n" filled from `state`.
std::string formatControlLine(const ControlState& state);

// Writes the line into "control.tmp" in `dir` and renames it over "control". Returns the empty string,
// or the failure's text, which names the failing file.
std::string writeControlLine(const std::string& dir, const ControlState& state);

}  // namespace mvw
