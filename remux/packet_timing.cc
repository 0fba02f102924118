/*
 * Compares and shifts time stamps in the streams' own time bases, leaving unit conversion to
 * FFmpeg and keeping no state between calls.
 */
#include "packet_timing.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace remux {

bool audio_goes_next(int64_t video_dts, AVRational video_time_base, int64_t audio_dts,
                   AVRational audio_time_base) {
  return av_compare_ts(video_dts, video_time_base, audio_dts, audio_time_base) > 0;
}

namespace {

int64_t saturating_subtract(int64_t value, int64_t amount) {
  int64_t result;
  // A positive amount can only run off the low end, where INT64_MIN itself is AV_NOPTS_VALUE,
  // hence the + 1.
  if (!__builtin_sub_overflow(value, amount, &result) && result != AV_NOPTS_VALUE) return result;
  // Never let a real time stamp turn into "no time stamp".
  return amount > 0 ? INT64_MIN + 1 : INT64_MAX;
}

}  // namespace

void shift_packet_times(AVPacket* packet, int64_t offset_ms, AVRational time_base) {
  if (offset_ms == 0) return;
  // 10,000 ms in a 1/90,000 time base gives 900,000 ticks.
  const int64_t shift = av_rescale_q(offset_ms, AVRational{1, 1000}, time_base);
  if (packet->pts != AV_NOPTS_VALUE) packet->pts = saturating_subtract(packet->pts, shift);
  if (packet->dts != AV_NOPTS_VALUE) packet->dts = saturating_subtract(packet->dts, shift);
}

}  // namespace remux
