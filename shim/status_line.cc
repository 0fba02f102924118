#include "status_line.h"

#include <cstdio>

namespace vel::shim {

namespace {
const char* b(bool v) { return v ? "true" : "false"; }
}  // namespace

size_t format_status(const status_values& v, char* buf, size_t cap) {
  int n = std::snprintf(buf, cap,
                        "{\"player_hook\":%s,\"started\":%s,\"position_ms\":%d,\"duration_ms\":%d,"
                        "\"playing\":%s,\"pcm_error\":%d,\"pcm_written\":%s,\"frame_seen\":%s,"
                        "\"width\":%d,\"height\":%d}\n",
                        b(v.player_hook), b(v.started), v.position_ms, v.duration_ms, b(v.playing),
                        v.pcm_error, b(v.pcm_written), b(v.frame_seen), v.width, v.height);
  if (n < 0 || static_cast<size_t>(n) >= cap) return 0;
  return static_cast<size_t>(n);
}

}  // namespace vel::shim
