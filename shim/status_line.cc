/*
 * Formats a StatusValues as one JSON object with a trailing newline in a single snprintf, then
 * turns its return value into either a usable length or 0.
 */
#include "status_line.h"

#include <cstdio>

namespace vel::shim {

namespace {
const char* json_bool(bool v) { return v ? "true" : "false"; }
}  // namespace

size_t format_status(const StatusValues& v, char* buf, size_t cap) {
  int n = std::snprintf(buf, cap,
                        "{\"player_hook\":%s,\"started\":%s,\"position_ms\":%d,\"duration_ms\":%d,"
                        "\"playing\":%s,\"pcm_error\":%d,\"pcm_written\":%s,\"frame_seen\":%s,"
                        "\"width\":%d,\"height\":%d}\n",
                        json_bool(v.player_hook), json_bool(v.started), v.position_ms,
                        v.duration_ms, json_bool(v.playing), v.pcm_error, json_bool(v.pcm_written),
                        json_bool(v.frame_seen), v.width, v.height);
  // snprintf returns the length the full text needs, without the terminator, so n equal to cap
  // already means the last character was cut. On 0, buf may hold a truncated line.
  if (n < 0 || static_cast<size_t>(n) >= cap) return 0;
  return static_cast<size_t>(n);
}

}  // namespace vel::shim
