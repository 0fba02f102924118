// The audio thread: decodes the audio queue, cuts what lies before the drop-before time, resamples
// to 48 kHz stereo float and appends it to the PCM ring with its timeline (push_pcm).
#include <algorithm>
#include <cstring>
#include <vector>

#include "decode_step.h"
#include "log.h"
#include "player_state.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace tube {
namespace {

constexpr int kRingHighWater = kRingFrames - 256;  // wait while the ring holds more than this

// Appends interleaved stereo frames block by block; gives up on abort or a new serial.
void push_pcm(const float* samples, int frames, int32_t serial, double time) {
  int written = 0;
  while (written < frames) {
    Locked hold;
    while (!P.abort && P.serial == serial && P.ring_fill > kRingHighWater - 1) timed_wait_locked(100);
    if (P.abort || P.serial != serial) return;
    int free_frames = kRingFrames - P.ring_fill;
    int n = std::min({kRingFrames - P.ring_write, free_frames, frames - written});
    std::memcpy(P.ring + static_cast<size_t>(P.ring_write) * 2, samples + static_cast<size_t>(written) * 2,
                static_cast<size_t>(n) * 2 * sizeof(float));
    bool was_empty = P.ring_fill == 0;
    P.ring_fill += n;
    P.ring_write = (P.ring_write + n) % kRingFrames;
    double block_time = time + static_cast<double>(written) / kSampleRate;
    timeline_append(P.timeline, block_time, n, kSampleRate);
    if (!P.started && P.timeline.count == 1 && was_empty) P.base_time = block_time;
    P.next_pcm_time = block_time + static_cast<double>(n) / kSampleRate;
    written += n;
    // No thread waits for sound in the ring (the callback takes what is there), so no broadcast.
  }
}

// What the resampler was set up for; a frame that differs sets it up again.
struct ResamplerInput {
  int rate = 0;
  int format = -1;
  AVChannelLayout layout{};
};

bool same_input(const ResamplerInput& in, const AVFrame* f) {
  return in.rate == f->sample_rate && in.format == f->format && av_channel_layout_compare(&in.layout, &f->ch_layout) == 0;
}

int setup_resampler(SwrContext** swr, const AVFrame* f, ResamplerInput& in) {
  av_channel_layout_uninit(&in.layout);
  resampler_input_layout(&in.layout, f->ch_layout);
  in.rate = f->sample_rate;
  in.format = f->format;
  return make_resampler(swr, f->ch_layout, f->format, f->sample_rate);
}

}  // namespace

void* audio_thread(void*) {
  int32_t last_serial = -1;
  std::vector<float> buf;
  AVFrame* frame = av_frame_alloc();
  ResamplerInput input;
  bool input_known = false;
  {
    Locked hold;
    if (P.adec) {
      // The resampler the opener made was set up for the decoder's announced format.
      input.rate = P.adec->sample_rate;
      input.format = P.adec->sample_fmt;
      resampler_input_layout(&input.layout, P.adec->ch_layout);
      input_known = true;
    }
  }
  for (;;) {
    PacketEntry entry;
    bool have = false;
    int32_t s;
    double d;
    {
      Locked hold;
      while (!P.abort && (P.seek_pending || !(P.aq.count > 0 || (P.aq.end && !P.audio_decoding_ended)))) {
        timed_wait_locked(100);
      }
      if (P.abort) break;
      s = P.serial;
      bool was_full = queue_full_by_size_locked(P.aq, false);
      have = q_pop(P.aq, entry);
      if (have && entry.serial == s) hist_push(P.ahist, av_packet_clone(entry.packet), entry.time);
      d = P.audio_drop_before;
      if (was_full) broadcast();
    }
    if (have && entry.serial != s) {
      av_packet_free(&entry.packet);
      continue;
    }
    AVCodecContext* dec = P.adec;
    if (s != last_serial) avcodec_flush_buffers(dec);
    if (!send_to_decoder(dec, &entry.packet)) {
      last_serial = s;
      continue;
    }
    int e;
    for (;;) {
      e = avcodec_receive_frame(dec, frame);
      if (e < 0) break;
      double time = frame_seconds(frame, P.atb);
      if (time >= 0 && frame->sample_rate > 0 && time + static_cast<double>(frame->nb_samples) / frame->sample_rate < d) {
        av_frame_unref(frame);
        continue;
      }
      if (!input_known || !same_input(input, frame)) {
        SwrContext* swr;
        {
          Locked hold;
          swr = P.swr;
          P.swr = nullptr;
        }
        int r = setup_resampler(&swr, frame, input);
        input_known = r >= 0;
        Locked hold;
        P.swr = swr;
        if (r < 0) {
          av_frame_unref(frame);
          continue;
        }
      }
      int room = swr_get_out_samples(P.swr, frame->nb_samples) + 256;
      if (static_cast<int>(buf.size()) < room * 2) buf.resize(static_cast<size_t>(room) * 2);
      uint8_t* out = reinterpret_cast<uint8_t*>(buf.data());
      int n = swr_convert(P.swr, &out, room, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
      av_frame_unref(frame);
      if (n <= 0) continue;
      if (time < 0) {
        Locked hold;
        time = P.next_pcm_time;
      }
      int skip = 0;
      if (time < d) {
        double cut = (d - time) * kSampleRate;
        if (cut >= n) continue;
        skip = static_cast<int>(cut);
        time = d;
      }
      push_pcm(buf.data() + static_cast<size_t>(skip) * 2, n - skip, s, time);
    }
    if (e == AVERROR_EOF) {
      {
        Locked hold;
        P.audio_decoding_ended = true;
        broadcast();
      }
      Tube_log("audio decode reached end");
    }
    last_serial = s;
  }
  av_channel_layout_uninit(&input.layout);
  av_frame_free(&frame);
  return nullptr;
}

}  // namespace tube
