// The one-line JSON status the worker polls. The bytes are fixed (key order, spacing, booleans as
// true/false), so the line is formatted by hand into a bounded buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vel::shim {

struct StatusValues {
  bool player_hook = false;
  bool started = false;
  int32_t position_ms = -1;
  int32_t duration_ms = 0;
  bool playing = false;
  int32_t pcm_error = 0;
  bool pcm_written = false;
  bool frame_seen = false;
  int32_t width = 0;
  int32_t height = 0;
};

// Writes the line with its "\n" into buf; returns its length, or 0 when it does not fit.
size_t format_status(const StatusValues& v, char* buf, size_t cap);

}  // namespace vel::shim
