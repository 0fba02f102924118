// The status line the preload library writes, as the playback task reads it on every tick.
#include <cmath>

#include "fuzz_check.h"
#include "protocol/event.h"
#include "session/player_status.h"
#include "utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto status = mvw::decodeStatus(fuzz_text(data, size));
  if (!status) return 0;
  for (const char* key : {"position_ms", "duration_ms", "width", "height", "pcm_written", "player_hook"}) {
    mvw::truncateMs(mvw::statusNumber(*status, key));
    mvw::statusText(*status, key);
  }
  for (const char* key : {"playing", "started", "frame_seen", "pcm_error"}) mvw::statusFlag(*status, key);
  // A "state" event carries the map on as it was read.
  const std::string line = mvw::encodeEvent(*status);
  FUZZ_CHECK(vel::is_valid_utf8(line) && line.find('\n') == line.size() - 1);
  return 0;
}
