// Demuxer threads (one per open slot) filing packets into the video and audio queues, and seeking:
// from the packets in memory when the target is near, otherwise through the demuxers.
#include <cmath>
#include <limits>

#include "buffer_seek.h"
#include "engine.h"
#include "log.h"
#include "player_state.h"

namespace tube {
namespace {

constexpr double kAheadLimit = 16.0;
constexpr int64_t kVideoQueueBytes = 16 * 1024 * 1024;
constexpr int kQueueFull = kQueueCapacity - 8;
// A source that fails for good with its packets this close to the end of the duration has lost
// nothing worth reporting: it ends as at its end.
constexpr double kEndSlack = 1.0;

bool video_full_locked(double p) {
  return (P.vq.highest - p > kAheadLimit && P.vq.count > 2) || queue_full_by_size_locked(P.vq, true);
}

bool audio_full_locked(double p) {
  return (P.aq.highest - p > kAheadLimit && P.aq.count > 2) || queue_full_by_size_locked(P.aq, false);
}

bool has_work_locked(const DemuxSource& s) {
  double p = now_position_locked();
  bool feeds_video = s.video_index >= 0;
  bool feeds_audio = s.audio_index >= 0;
  bool some_open = (feeds_video && !P.vq.end) || (feeds_audio && !P.aq.end);
  bool any_full = (feeds_video && video_full_locked(p)) || (feeds_audio && audio_full_locked(p));
  return some_open && !any_full;
}

double packet_time(const AVPacket* pkt, AVRational tb) {
  if (pkt->pts != AV_NOPTS_VALUE) return pkt->pts * av_q2d(tb);
  if (pkt->dts != AV_NOPTS_VALUE) return pkt->dts * av_q2d(tb);
  return -1;
}

// The first video packet after a network seek lands it on its own time when that lies in
// [target - kAudioSeekLead, target + kLandingAfter]; a forward seek whose packet lies no more than
// kShortForwardSeek past where the seek started lands on the target itself.
constexpr double kLandingAfter = 0.01;

void land_network_seek_locked(double time) {
  double landing = P.seek_target;
  if (time >= 0 && time >= P.seek_target - kAudioSeekLead && time <= P.seek_target + kLandingAfter) {
    landing = time;
    if (P.seek_forward && time <= P.seek_position + kShortForwardSeek) landing = P.seek_target;
  }
  P.video_drop_before = P.audio_drop_before = landing;
  P.next_pcm_time = landing;
  clock_anchor_locked(landing);
  P.seek_pending = false;
  Tube_log("seek lands at %.2f (asked %.2f)", landing - P.origin, P.seek_target - P.origin);
}

int64_t to_microseconds(double t) {
  double us = std::floor(t * 1e6);
  if (!(us > -9.2e18)) return 0;
  if (us > 9.2e18) return std::numeric_limits<int64_t>::max() / 2;
  return static_cast<int64_t>(us);
}

}  // namespace

bool queue_full_by_size_locked(const PacketQueue& q, bool video) {
  return q.count >= kQueueFull || (video && q.bytes > kVideoQueueBytes);
}

void* demux_thread(void* arg) {
  auto& s = *static_cast<DemuxSource*>(arg);
  bool feeds_video = s.video_index >= 0;
  bool feeds_audio = s.audio_index >= 0;
  AVPacket* pkt = av_packet_alloc();
  int errors = 0;
  bool at_end = false;  // the stream ended; wait for a seek or the abort
  double reached = -1;  // the latest packet time filed since the last seek
  for (;;) {
    pthread_mutex_lock(&P.mu);
    while (!P.abort && !s.seek.pending && (at_end || !has_work_locked(s))) timed_wait_locked(100);
    if (P.abort) {
      pthread_mutex_unlock(&P.mu);
      break;
    }
    double t;
    if (s.seek.take_locked(&t)) {
      pthread_mutex_unlock(&P.mu);
      int64_t ts = to_microseconds(t);
      int e = avformat_seek_file(s.fmt, -1, std::numeric_limits<int64_t>::min(), ts, ts, 0);
      if (e < 0) e = av_seek_frame(s.fmt, -1, ts, AVSEEK_FLAG_BACKWARD);
      Tube_log("seek to %.2f: %s", t, e < 0 ? av_error_text(e).c_str() : "ok");
      Locked hold;
      if (feeds_video) P.vq.end = false;
      if (feeds_audio) {
        P.aq.end = false;
        P.audio_decoding_ended = false;
      }
      errors = 0;
      at_end = false;
      reached = -1;
      continue;
    }
    int32_t generation = P.net_generation;
    pthread_mutex_unlock(&P.mu);

    int e = av_read_frame(s.fmt, pkt);
    if (e >= 0) {
      AVStream* st = s.fmt->streams[pkt->stream_index];
      double time = packet_time(pkt, st->time_base);
      Locked hold;
      // A decoder waits only for an empty queue to fill, and the audio thread for a pending seek
      // to land: wake them for that, not for every packet.
      bool wake = false;
      if (generation != P.net_generation || s.seek.pending) {
        av_packet_unref(pkt);
      } else if (pkt->stream_index == s.video_index) {
        wake = P.vq.count == 0 || P.seek_pending;
        if (P.seek_pending) land_network_seek_locked(time);
        q_put(P.vq, av_packet_clone(pkt), P.serial, time);
        reached = std::max(reached, time);
      } else if (pkt->stream_index == s.audio_index) {
        wake = P.aq.count == 0;
        q_put(P.aq, av_packet_clone(pkt), P.serial, time);
        reached = std::max(reached, time);
      }
      av_packet_unref(pkt);
      errors = 0;
      if (wake) broadcast();
      continue;
    }
    if (e == AVERROR_EXIT || s.seek.pending || P.abort) continue;
    if (e == AVERROR(EAGAIN)) {
      SDL_Delay(10);
      continue;
    }
    bool end = e == AVERROR_EOF || (s.fmt->pb && avio_feof(s.fmt->pb));
    if (!end && ++errors <= 5) {
      Tube_log("read error: %s (retry)", av_error_text(e).c_str());
      // Wait 500 ms, but wake for a seek or the abort.
      Locked hold;
      uint32_t t0 = SDL_GetTicks();
      while (!P.abort && !s.seek.pending && SDL_GetTicks() - t0 < 500) timed_wait_locked(50);
      continue;
    }
    Tube_log("demux end: %s", av_error_text(e).c_str());
    Locked hold;
    if (feeds_video) {
      P.vq.end = true;
      P.seek_pending = false;
    }
    if (feeds_audio) P.aq.end = true;
    // A source that failed for good short of its end must not pass for one that ended: its partner
    // would play on to "ended" over a frozen picture (or silence). Live sources have no end.
    bool lost = e != AVERROR_EOF;
    bool near_end = P.duration > 0 && reached >= P.origin + P.duration - kEndSlack;
    if (lost && (!near_end || (P.vq.count == 0 && P.aq.count == 0 && !P.started))) {
      fail_locked("Mất kết nối luồng video");
    }
    at_end = true;
    broadcast();
  }
  av_packet_free(&pkt);
  return nullptr;
}

}  // namespace tube

using namespace tube;

void MVTube_seek(double target) {
  uint32_t t0 = SDL_GetTicks();
  double position, t, p;
  bool from_buffer = false;
  {
    Locked hold;
    if (!P.active || P.live || P.state == MVTUBE_OPENING || P.state == MVTUBE_ERROR) return;
    if (!P.sources_published) return;  // still opening, whatever the state says
    // The host speaks positions; the queues and the clock, media times. A target that is no position
    // (not a finite number) is ignored.
    std::optional<double> asked = clamp_position_locked(target);
    if (!asked) return;
    target = *asked;
    position = host_position_locked();
    t = P.origin + target;
    p = now_position_locked();
    if (P.started) {
      BufferSeekPlan plan = plan_buffer_seek(P.vhist, P.vq, P.ahist, P.aq, t, p);
      if (plan.ok) {
        int32_t serial = P.serial + 1;
        if (split_locked(P.vhist, P.vq, plan.video_split, serial) &&
            split_locked(P.ahist, P.aq, plan.audio_split, serial)) {
          P.serial = serial;
          P.video_drop_before = P.audio_drop_before = plan.landing;
          from_buffer = true;
        }
      }
    }
    if (!from_buffer) {
      P.net_generation++;
      P.serial++;
      q_flush(P.vq);
      q_flush(P.aq);
      q_flush(P.vhist);
      q_flush(P.ahist);
      P.video_drop_before = P.audio_drop_before = t;
      P.seek_pending = true;
      P.seek_forward = p < t;
      P.seek_target = t;
      P.seek_position = p;
      if (P.src[0].fmt) P.src[0].seek.raise_locked(t);
      if (P.src[1].fmt) P.src[1].seek.raise_locked(std::max(0.0, t - kAudioSeekLead));
    }
    drop_pictures_locked();
    ring_reset_locked();
    P.next_pcm_time = P.video_drop_before;
    P.base_time = P.video_drop_before;
    P.show_next = true;
    P.buffering = true;
    P.started = P.ended = P.audio_decoding_ended = false;
    P.base_tick = SDL_GetTicks();
    broadcast();
  }
  Tube_log("seek %.1f -> %.1f: %s (%u ms)", position, target, from_buffer ? "from buffer" : "network",
           static_cast<unsigned>(SDL_GetTicks() - t0));
}
