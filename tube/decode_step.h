// Steps the audio and video threads share: making the resampler, feeding a decoder one packet (or
// the drain signal), and a decoded frame's time in seconds.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswresample/swresample.h>
}

namespace tube {

// The layout to resample from: the given one, or stereo when it reports no channels.
void resampler_input_layout(AVChannelLayout* out, const AVChannelLayout& in);

// Sets *swr up (freeing an earlier one) to turn layout/format/rate into 48 kHz stereo float.
// Returns 0 or FFmpeg's error.
int make_resampler(SwrContext** swr, const AVChannelLayout& layout, int format, int rate);

// Sends the packet (null: drain) and frees it. Returns false when the decoder refused it with an
// error other than try-again or end of file, so that nothing can be received for it.
bool send_to_decoder(AVCodecContext* dec, AVPacket** packet);

// Best-effort timestamp in seconds, or -1 without one.
inline double frame_seconds(const AVFrame* f, AVRational tb) {
  return f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp * av_q2d(tb) : -1;
}

}  // namespace tube
