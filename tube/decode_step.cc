/*
 * Builds a stereo float resampler from the given input layout and feeds packets to a decoder;
 * send_to_decoder takes the packet over whatever the outcome, and *packet is null afterwards.
 */
#include "decode_step.h"

#include "player_state.h"

namespace tube {

void resampler_input_layout(AVChannelLayout* out, const AVChannelLayout& in) {
  if (in.nb_channels > 0) {
    av_channel_layout_copy(out, &in);
  } else {
    av_channel_layout_default(out, 2);
  }
}

int make_resampler(SwrContext** swr, const AVChannelLayout& layout, int format, int rate) {
  AVChannelLayout in_layout{}, out_layout{};
  resampler_input_layout(&in_layout, layout);
  av_channel_layout_default(&out_layout, 2);
  swr_free(swr);
  int e = swr_alloc_set_opts2(swr, &out_layout, AV_SAMPLE_FMT_FLT, kSampleRate, &in_layout,
                              static_cast<AVSampleFormat>(format), rate, 0, nullptr);
  // After a failed init *swr stays allocated but unusable; the next call's swr_free or the
  // session's close releases it.
  if (e >= 0) e = swr_init(*swr);
  av_channel_layout_uninit(&in_layout);
  av_channel_layout_uninit(&out_layout);
  return e < 0 ? e : 0;
}

bool send_to_decoder(AVCodecContext* dec, AVPacket** packet) {
  int e = avcodec_send_packet(dec, *packet);
  av_packet_free(packet);
  return e >= 0 || e == AVERROR(EAGAIN) || e == AVERROR_EOF;
}

}  // namespace tube
