// The video thread: decodes the video queue into pictures already scaled to the host's paint area and
// keeps up to six for presentation. When it falls behind the clock it lowers decoding quality in two
// levels and then skips to the next keyframe.
//
// Pictures are kept as planar 4:2:0 YUV at the paint size, not as RGB: scaling into a planar picture
// and turning that into the host's pixels at paint time costs about a third less than scaling
// straight into packed RGB, a queued picture takes less than half the memory, and the paint can
// write the host's surface directly instead of blitting a picture of its own.
#include <algorithm>

#include "decode_step.h"
#include "fit.h"
#include "log.h"
#include "player_state.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace tube {
namespace {

constexpr int kDefaultPaintW = 640;
constexpr int kDefaultPaintH = 360;

// Lateness (clock position - packet time, seconds) that drives the quality trade-offs: a starved
// presentation this late raises the degrade level, a decoder this far ahead returns to full
// quality, past kSkipLateness only keyframes are decoded, and at level 2 non-reference frames are
// skipped past kSkipNonRefLateness.
constexpr double kDegradeLateness = 0.25;
constexpr double kRecoverLateness = -0.5;
constexpr double kSkipLateness = 0.7;
constexpr double kSkipNonRefLateness = 0.4;
constexpr int kMaxDegrade = 2;
// Pictures this tall skip the loop filter on non-reference frames even at full quality.
constexpr int kTallPicture = 1000;
// Frames this little before the drop-before time still count as at it.
constexpr double kDropBeforeSlack = 0.001;
// Picture spacing for frames without a time when the stream has no frame rate.
constexpr double kFallbackFrameRate = 30;

// The pictures' format: 4:2:0, full range when the source is.
AVPixelFormat picture_format(int source) {
  switch (source) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
      return AV_PIX_FMT_YUVJ420P;
    default:
      return AV_PIX_FMT_YUV420P;
  }
}

struct PictureMaker {
  SwsContext* sws = nullptr;
  AVBufferPool* pool = nullptr;
  int pool_w = 0, pool_h = 0;
  AVPixelFormat pool_format = AV_PIX_FMT_NONE;
  int linesize[4] = {};
  size_t plane_bytes[4] = {};

  ~PictureMaker() {
    sws_freeContext(sws);
    av_buffer_pool_uninit(&pool);
  }

  // Pooled buffers for pictures of w x h. Every row has at least 32 bytes to spare and every plane
  // starts 32-byte aligned: the scaler's vector code may write a little past a row's end.
  bool ensure_pool(int w, int h, AVPixelFormat format) {
    if (pool && w == pool_w && h == pool_h && format == pool_format) return true;
    av_buffer_pool_uninit(&pool);
    pool_w = pool_h = 0;
    if (av_image_fill_linesizes(linesize, format, FFALIGN(w + 32, 64)) < 0) return false;
    ptrdiff_t strides[4] = {linesize[0], linesize[1], linesize[2], linesize[3]};
    if (av_image_fill_plane_sizes(plane_bytes, format, h, strides) < 0) return false;
    size_t total = 64 + 64;  // alignment of the first plane, and a tail
    for (size_t b : plane_bytes) total += b;
    pool = av_buffer_pool_init(total, nullptr);
    if (!pool) return false;
    pool_w = w;
    pool_h = h;
    pool_format = format;
    return true;
  }

  // A picture of w x h scaled from f, or null on failure.
  AVFrame* make(const AVFrame* f, int w, int h) {
    AVPixelFormat format = picture_format(f->format);
    if (!ensure_pool(w, h, format)) return nullptr;
    sws = sws_getCachedContext(sws, f->width, f->height, static_cast<AVPixelFormat>(f->format), w, h, format,
                               SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) return nullptr;
    AVFrame* pic = av_frame_alloc();
    if (!pic) return nullptr;
    pic->buf[0] = av_buffer_pool_get(pool);
    if (!pic->buf[0]) {
      av_frame_free(&pic);
      return nullptr;
    }
    uint8_t* plane = reinterpret_cast<uint8_t*>(FFALIGN(reinterpret_cast<uintptr_t>(pic->buf[0]->data), 64));
    for (int i = 0; i < 4 && plane_bytes[i] > 0; i++) {
      pic->data[i] = plane;
      pic->linesize[i] = linesize[i];
      plane += plane_bytes[i];
    }
    pic->width = w;
    pic->height = h;
    pic->format = format;
    int rows = sws_scale(sws, f->data, f->linesize, 0, f->height, pic->data, pic->linesize);
    if (rows != h) av_frame_free(&pic);
    return pic;
  }
};

// The decoder's picture size for a frame of fw x fh and the paint area (640x360 before the first paint).
void target_size(int fw, int fh, int W, int H, int* w, int* h) {
  if (W <= 0 || H <= 0) {
    W = kDefaultPaintW;
    H = kDefaultPaintH;
  }
  FitSize f = fit_size(std::max(fw, 1), std::max(fh, 1), W, H);
  *w = static_cast<int>(std::max<int64_t>(f.w, 1));
  *h = static_cast<int>(std::max<int64_t>(f.h, 1));
}

void apply_degrade(AVCodecContext* dec, int level, double lateness) {
  switch (level) {
    case 0:
      dec->skip_loop_filter = dec->height >= kTallPicture ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
      dec->skip_frame = AVDISCARD_DEFAULT;
      break;
    case 1:
      dec->skip_loop_filter = AVDISCARD_ALL;
      dec->skip_frame = AVDISCARD_DEFAULT;
      break;
    default:
      dec->skip_loop_filter = AVDISCARD_ALL;
      dec->skip_frame = lateness > kSkipNonRefLateness ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
      break;
  }
}

}  // namespace

void* video_thread(void*) {
  int32_t last_serial = -1;
  int32_t drained_serial = -1;
  PictureMaker maker;
  AVFrame* frame = av_frame_alloc();
  bool failed = false;
  while (!failed) {
    PacketEntry entry;
    bool have;
    int32_t s;
    double lateness = 0;
    bool starved;
    {
      Locked hold;
      while (!P.abort && !(P.vq.count > 0 || (P.vq.end && drained_serial != P.serial))) timed_wait_locked(100);
      if (P.abort) break;
      s = P.serial;
      bool was_full = queue_full_by_size_locked(P.vq, true);
      have = q_pop(P.vq, entry);
      if (have && entry.serial == s) hist_push(P.vhist, av_packet_clone(entry.packet), entry.time);
      if (have) {
        const AVPacket* pk = entry.packet;
        int64_t ts = pk->pts != AV_NOPTS_VALUE ? pk->pts : pk->dts;
        if (ts != AV_NOPTS_VALUE) lateness = now_position_locked() - ts * av_q2d(P.vtb);
      }
      starved = P.started && P.state == MVTUBE_PLAYING && !P.paused && !P.buffering && P.pic_count == 0;
      if (was_full) broadcast();
    }
    if (have && entry.serial != s) {
      av_packet_free(&entry.packet);
      continue;
    }
    AVCodecContext* dec = P.vdec;
    if (s != last_serial) {
      avcodec_flush_buffers(dec);
      P.degrade = 0;
      dec->skip_loop_filter = AVDISCARD_DEFAULT;
      dec->skip_frame = AVDISCARD_DEFAULT;
      if (have && starved && lateness > kDegradeLateness) {
        P.degrade = 1;
        Tube_log("decoder behind %.2fs: degrade level %d", lateness, P.degrade);
      }
    } else if (starved && lateness > kDegradeLateness && P.degrade < kMaxDegrade) {
      P.degrade++;
      Tube_log("decoder behind %.2fs: degrade level %d", lateness, P.degrade);
    } else if (P.degrade > 0 && lateness < kRecoverLateness) {
      P.degrade = 0;
    }
    if (!have) drained_serial = s;
    if (have) {
      bool key = entry.packet->flags & AV_PKT_FLAG_KEY;
      bool playing;
      {
        Locked hold;
        playing = P.started && !P.paused;
        if (!key && playing && lateness > kSkipLateness) {
          P.dropped++;
          av_packet_free(&entry.packet);
        }
      }
      if (!entry.packet) {
        if (!P.skip_logged) {
          Tube_log("video %.2fs behind: skipping to the next keyframe", lateness);
          P.skip_logged = true;
        }
        last_serial = s;
        continue;
      }
      if (key) P.skip_logged = false;
    }
    apply_degrade(dec, P.degrade, lateness);
    if (!send_to_decoder(dec, &entry.packet)) {
      last_serial = s;
      continue;
    }
    for (;;) {
      if (avcodec_receive_frame(dec, frame) < 0) break;
      double time = frame_seconds(frame, P.vtb);
      int w, h;
      {
        Locked hold;
        if (time >= 0 && time < P.video_drop_before - kDropBeforeSlack) {
          av_frame_unref(frame);
          continue;
        }
        P.decoded++;
        while (!P.abort && P.serial == s && P.pic_count == kPictureSlots) timed_wait_locked(100);
        if (P.abort || P.serial != s) {
          av_frame_unref(frame);
          break;
        }
        target_size(frame->width, frame->height, P.paint_w, P.paint_h, &w, &h);
      }
      AVFrame* pic = maker.make(frame, w, h);
      Locked hold;
      if (!pic) {
        av_frame_unref(frame);
        fail_locked("Video conversion failed");
        failed = true;
        break;
      }
      if (P.abort || P.serial != s) {
        av_frame_free(&pic);
        av_frame_unref(frame);
        break;
      }
      if (time < 0) {
        if (P.pic_count > 0) {
          double step = 1.0 / (P.fps > 0 ? P.fps : kFallbackFrameRate);
          time = P.pictures[(P.pic_head + P.pic_count - 1) % kPictureSlots].time + step;
        } else {
          time = 0;
        }
      }
      Picture& slot = P.pictures[(P.pic_head + P.pic_count) % kPictureSlots];
      slot.frame = pic;
      slot.time = time;
      P.pic_count++;
      P.width = frame->width;
      P.height = frame->height;
      av_frame_unref(frame);
      // No thread waits for pictures (the paint takes what is due), so no broadcast.
    }
    last_serial = s;
  }
  av_frame_free(&frame);
  return nullptr;
}

}  // namespace tube
