// The opener thread: makes sure the audio device is open, opens the session's sources into the two
// demuxer slots, chooses the streams, opens decoders and the resampler, works out duration, frame rate
// and start position, and starts the pipeline threads.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "decode_step.h"
#include "guarded_input.h"
#include "log.h"
#include "player_state.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace tube {
namespace {

constexpr int kProbeSize = 2 * 1024 * 1024;
constexpr int kIoBufferBytes = 65536;

// FFmpeg polls this during blocking I/O and gives up the call when it returns 1. Ending the
// session stops both sources; a pending seek stops only the slot it was raised on, so a slow read
// does not hold the seek up.
int interrupt_cb(void* opaque) {
  auto* s = static_cast<DemuxSource*>(opaque);
  return (P.abort || s->seek.pending) ? 1 : 0;
}

void network_options(AVDictionary** opts) {
  av_dict_set(opts, "tls_verify", "1", 0);
  // FFmpeg counts rw_timeout in microseconds, so a stalled read or write gives up after 20
  // seconds.
  av_dict_set(opts, "rw_timeout", "20000000", 0);
  av_dict_set(opts, "timeout", "20000000", 0);
  av_dict_set(opts, "reconnect", "1", 0);
  av_dict_set(opts, "reconnect_on_network_error", "0", 0);
  av_dict_set(opts, "reconnect_delay_max", "2", 0);
  if (P.params.user_agent && *P.params.user_agent) av_dict_set(opts, "user_agent", P.params.user_agent, 0);
  if (P.params.headers && *P.params.headers) av_dict_set(opts, "headers", P.params.headers, 0);
}

}  // namespace

// Opens one source into a slot: 0 or FFmpeg's error. Writes only its own slot.
int open_demux(DemuxSource& s, const char* url, int64_t size, bool chunked, bool local) {
  // Set before anything can fail, so a slot whose open failed offers no stream when opener
  // chooses.
  s.video_index = s.audio_index = -1;
  s.fmt = avformat_alloc_context();
  if (!s.fmt) return AVERROR(ENOMEM);
  s.fmt->probesize = kProbeSize;
  s.fmt->interrupt_callback.callback = interrupt_cb;
  s.fmt->interrupt_callback.opaque = &s;
  AVDictionary* opts = nullptr;
  if (!local) network_options(&opts);
  // Every source is read through the box guard (guarded_input.h), over the chunked reader or over
  // FFmpeg's own input for the URL or file.
  int e;
  if (chunked) {
    s.reader = chunk_new(url, size, opts, &s.fmt->interrupt_callback, ffmpeg_transport());
    auto* buf = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
    if (buf) s.avio = avio_alloc_context(buf, kIoBufferBytes, 0, s.reader, chunk_read, nullptr, chunk_seek);
    // avio_alloc_context takes over the buffer only on success. av_free accepts null, so a failed
    // av_malloc needs no branch of its own.
    if (!s.avio) av_free(buf);
    if (s.avio) s.guarded = vel::open_guarded_input(s.avio, false);
    if (!s.guarded) {
      av_dict_free(&opts);
      return AVERROR(ENOMEM);
    }
    e = vel::open_guarded_demuxer(&s.fmt, s.guarded, nullptr, nullptr);
  } else {
    AVIOContext* input = nullptr;
    e = avio_open2(&input, url, AVIO_FLAG_READ, &s.fmt->interrupt_callback, &opts);
    if (e >= 0) {
      s.guarded = vel::open_guarded_input(input, true);
      if (!s.guarded) {
        // Until the guard exists, only this local variable holds the input, so it has to be closed
        // here.
        avio_closep(&input);
        e = AVERROR(ENOMEM);
      }
    }
    if (e < 0) {
      avformat_free_context(s.fmt);  // as a failed open would have
      s.fmt = nullptr;
    } else {
      // The URL is still the demuxer's name for the source, so probing sees its extension.
      e = vel::open_guarded_demuxer(&s.fmt, s.guarded, url, nullptr);
    }
    if (e >= 0) {
      // In microseconds: probing looks at about 2 seconds of media at most. Chunked sources skip
      // this step and go by what opening the demuxer found.
      s.fmt->max_analyze_duration = 2000000;
      int r = avformat_find_stream_info(s.fmt, nullptr);
      // Not fatal: the streams known so far can still be chosen below.
      if (r < 0) Tube_log("stream info: %s", av_error_text(r).c_str());
    }
  }
  av_dict_free(&opts);
  if (s.guarded && vel::guarded_input_refusal(s.guarded)) {
    Tube_log("source refused: %s", vel::guarded_input_refusal(s.guarded));
  }
  if (e < 0) {
    // avformat_open_input frees the context on failure; the custom I/O stays ours.
    Tube_log("open input failed: %s", av_error_text(e).c_str());
    return e;
  }
  int v = av_find_best_stream(s.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  int a = av_find_best_stream(s.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  // av_find_best_stream reports a missing stream as a negative error code; the slot keeps -1 for
  // every such case.
  s.video_index = v >= 0 ? v : -1;
  s.audio_index = a >= 0 ? a : -1;
  // Discarded streams yield no packets from the demuxer. opener narrows this further once it knows
  // which slot feeds which decoder.
  for (unsigned i = 0; i < s.fmt->nb_streams; i++) {
    if (static_cast<int>(i) != s.video_index && static_cast<int>(i) != s.audio_index) {
      s.fmt->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  return 0;
}

// Sets *out only on success. On failure the half-made context is freed here and the caller's
// pointer keeps its value, which opener relies on when it stores null for a decoder that was not
// made.
int open_decoder(const AVCodecParameters* par, AVRational tb, AVCodecContext** out, bool video) {
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return AVERROR_DECODER_NOT_FOUND;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) return AVERROR(ENOMEM);
  int e = avcodec_parameters_to_context(c, par);
  if (e >= 0) {
    c->pkt_timebase = tb;
    if (video) {
      c->thread_count = 4;
      c->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
      c->flags2 |= AV_CODEC_FLAG2_FAST;
      // From 1080 lines up, frames that no other frame refers to skip the deblocking filter. This
      // saves decoding time, and the rougher picture cannot spread to later frames.
      if (par->height > 1079) c->skip_loop_filter = AVDISCARD_NONREF;
    }
    e = avcodec_open2(c, codec, nullptr);
  }
  if (e < 0) {
    avcodec_free_context(&c);
    return e;
  }
  *out = c;
  return 0;
}

namespace {

// Arguments and result of one par_open thread. It lives on the stack of open_sources, so that
// thread must be joined before the function returns, and result is read only after the join.
struct ParOpen {
  DemuxSource* slot;
  const char* url;
  int64_t size;
  int result;
};

void* par_open(void* arg) {
  auto* a = static_cast<ParOpen*>(arg);
  a->result = open_demux(*a->slot, a->url, a->size, true, false);
  return nullptr;
}

bool is_open(const DemuxSource& s) { return s.fmt != nullptr; }

// Where a chosen stream's time stamps start, in seconds; NaN when unknown.
double stream_start(const DemuxSource& s, const AVStream* st) {
  // The stream's own start is in time_base units, so 90000 at 1/90000 is 1 second; the container's
  // start, used as a fallback, is in microseconds.
  if (st->start_time != AV_NOPTS_VALUE) return st->start_time * av_q2d(st->time_base);
  if (s.fmt->start_time != AV_NOPTS_VALUE) return s.fmt->start_time / 1000000.0;
  return NAN;
}

// Returns 0 for an unknown length, which can never win the maximum taken in opener.
double stream_seconds(const AVStream* st) {
  if (st->duration <= 0 || st->duration == AV_NOPTS_VALUE) return 0;
  return st->duration * av_q2d(st->time_base);
}

// Picks the sources by precedence: local files, then a single URL, then separate video and audio
// URLs. A separate audio source goes into the second slot even when it is the only one, and
// opener's choice of streams builds on that.
int open_sources() {
  const MVTubeParams& r = P.params;
  DemuxSource& first = P.src[0];
  DemuxSource& second = P.src[1];
  if (r.local_video) {
    if (r.audio_only) {
      if (r.local_audio) return open_demux(second, r.local_audio, 0, false, true);
      return 0;
    }
    int e = open_demux(first, r.local_video, 0, false, true);
    if (e == 0 && r.local_audio) e = open_demux(second, r.local_audio, 0, false, true);
    return e;
  }
  if (r.local_audio) return open_demux(second, r.local_audio, 0, false, true);
  if (r.single_url) return open_demux(first, r.single_url, 0, false, false);
  bool want_video = r.video_url && !r.audio_only;
  bool want_audio = r.audio_url != nullptr;
  if (!want_video && !want_audio) return AVERROR_STREAM_NOT_FOUND;
  int ve = 0, ae = 0;  // 0 for a stream not tried
  if (want_video && want_audio) {
    ParOpen par{&first, r.video_url, r.video_size, 0};
    pthread_t t;
    // Opening both at once costs the time of the slower one instead of the sum. This needs no
    // lock, since each open writes only its own slot. If the thread cannot start, the two opens
    // run one after the other.
    if (start_thread(&t, par_open, &par) == 0) {
      ae = open_demux(second, r.audio_url, r.audio_size, true, false);
      pthread_join(t, nullptr);
      ve = par.result;
    } else {
      ve = open_demux(first, r.video_url, r.video_size, true, false);
      ae = open_demux(second, r.audio_url, r.audio_size, true, false);
    }
  } else if (want_video) {
    ve = open_demux(first, r.video_url, r.video_size, true, false);
  } else {
    ae = open_demux(second, r.audio_url, r.audio_size, true, false);
  }
  if (ve < 0 || ae < 0) Tube_log("parallel open: video %d audio %d", ve, ae);
  // When both failed, the video error is the one reported.
  return ve < 0 ? ve : ae;
}

// The state lock covers only the change of state. The text is made before it and the log line
// written after it, so the host's callback does not run with that lock held.
void fail_open(int e) {
  std::string text = av_error_text(e);
  {
    Locked hold;
    fail_locked("Không mở được luồng (%s)", text.c_str());
  }
  Tube_log("open failed: %s", text.c_str());
}

}  // namespace

// Thread entry for one session. The slow steps, opening the device and the sources, are each
// followed by a check of P.abort, so a session being closed goes no further. What was opened by
// then stays in P.
void* opener(void*) {
  uint32_t t0 = SDL_GetTicks();
  if (P.device == 0) {
    std::lock_guard<std::mutex> out(output_lock);
    // Checked again under output_lock, since another thread may have opened the device while this
    // one waited. The state lock is taken inside output_lock here; taking the two in the opposite
    // order elsewhere could deadlock.
    if (P.device == 0 && !open_device_locked()) {
      Locked hold;
      // In USB mode a device that does not open is no failure: the session shows as buffering and
      // goes on to open its sources. In other modes it ends here.
      if (audio_mode == AudioMode::usb) {
        P.usb_not_ready = true;
        P.usb = true;
        P.state = MVTUBE_BUFFERING;
      } else {
        fail_locked("Cannot open MV analog audio");
        return nullptr;
      }
    }
  }
  if (P.abort) return nullptr;
  Tube_log("speaker open on decoder thread: %.0f ms", static_cast<double>(SDL_GetTicks() - t0));

  int err = open_sources();
  if (P.abort) return nullptr;

  DemuxSource& first = P.src[0];
  DemuxSource& second = P.src[1];
  bool audio_only = P.params.audio_only != 0;
  // Choose one video and one audio stream; a slot keeps only what it feeds.
  DemuxSource* vs = nullptr;
  DemuxSource* as = nullptr;
  if (is_open(first) && first.video_index >= 0 && !audio_only) {
    vs = &first;
  } else if (is_open(second) && second.video_index >= 0 && !audio_only) {
    vs = &second;
  }
  // The second slot comes first for sound, so a separate audio file wins over the sound inside the
  // video file. A single source with both streams feeds both decoders from the first slot.
  if (is_open(second) && second.audio_index >= 0) {
    as = &second;
  } else if (is_open(first) && first.audio_index >= 0) {
    as = &first;
  }
  for (DemuxSource* s : {&first, &second}) {
    // A slot can hold a stream that lost the choice, such as the video file's own sound beside a
    // separate audio file. Clearing its index makes the loop below discard it.
    if (s != vs) s->video_index = -1;
    if (s != as) s->audio_index = -1;
    if (!is_open(*s)) continue;
    for (unsigned i = 0; i < s->fmt->nb_streams; i++) {
      if (static_cast<int>(i) != s->video_index && static_cast<int>(i) != s->audio_index) {
        s->fmt->streams[i]->discard = AVDISCARD_ALL;
      }
    }
  }
  if (err == 0) {
    Locked hold;
    P.no_picture = vs == nullptr;
  }
  if (err == 0 && (!vs || !as)) err = AVERROR_STREAM_NOT_FOUND;
  if (err < 0) {
    fail_open(err);
    return nullptr;
  }
  AVStream* vst = vs->fmt->streams[vs->video_index];
  AVStream* ast = as->fmt->streams[as->audio_index];
  AVCodecContext* vdec = nullptr;
  AVCodecContext* adec = nullptr;
  err = open_decoder(vst->codecpar, vst->time_base, &vdec, true);
  if (err == 0) err = open_decoder(ast->codecpar, ast->time_base, &adec, false);
  SwrContext* swr = nullptr;
  // Each step runs only if the one before it succeeded; adec is null otherwise and must not be
  // read.
  if (err == 0) err = make_resampler(&swr, adec->ch_layout, adec->sample_fmt, adec->sample_rate);
  {
    // Whatever was made belongs to the session from here on, so close frees it.
    Locked hold;
    P.vdec = vdec;
    P.adec = adec;
    P.swr = swr;
  }
  if (err < 0) {
    fail_open(err);
    return nullptr;
  }

  double duration = 0;
  double start = 0;
  {
    Locked hold;
    P.has_video = true;
    P.vtb = vst->time_base;
    P.atb = ast->time_base;
    double rate = av_q2d(vst->avg_frame_rate);
    // An unknown rate of 0/1 or 0/0 comes out as 0 or NaN. Neither is above 0, so both fall back
    // to the hint.
    P.fps = rate > 0 ? rate : P.params.fps_hint;
    std::snprintf(P.video_codec, sizeof P.video_codec, "%s", avcodec_get_name(vst->codecpar->codec_id));
    P.width = vst->codecpar->width;
    P.height = vst->codecpar->height;
    // Integer division: 44100 Hz shows as 44 kHz.
    std::snprintf(P.audio_desc, sizeof P.audio_desc, "%s %d kHz", avcodec_get_name(ast->codecpar->codec_id),
                  ast->codecpar->sample_rate / 1000);
    // The longest duration given by a container or by one of its streams wins; the host's hint
    // counts only when none gives one.
    for (DemuxSource* s : {&first, &second}) {
      if (!is_open(*s)) continue;
      if (s->fmt->duration > 0 && s->fmt->duration != AV_NOPTS_VALUE) {
        duration = std::max(duration, s->fmt->duration / 1000000.0);
      }
      for (unsigned i = 0; i < s->fmt->nb_streams; i++) duration = std::max(duration, stream_seconds(s->fmt->streams[i]));
    }
    if (duration <= 0 && P.params.duration_hint > 0) duration = P.params.duration_hint;
    if (!P.live) P.duration = duration;
    // Positions count from the earlier of the two streams' starts (none below 0).
    double origin = std::fmin(stream_start(*vs, vst), stream_start(*as, ast));
    // fmin ignores a NaN, so one unknown start leaves the other: 1.4 and NaN give 1.4. If both are
    // unknown, the comparison with NaN is false and the origin is 0.
    P.origin = origin > 0 ? origin : 0;
    // The start is a position, cut as a seek's target is; one that is no position counts as 0.
    double start_position = P.live ? 0 : clamp_position_locked(P.params.start).value_or(0);
    // Turns a position into media time: with origin 1.4, position 30 is media time 31.4.
    start = P.origin + start_position;
    // The seeks are raised before the demuxer threads exist, so they are already pending when
    // those start. A start of kMinStartSeek or less raises none, but the values set below still
    // use it.
    if (!P.live && start_position > kMinStartSeek) {
      if (is_open(first)) first.seek.raise_locked(start);
      // The second slot is sent kAudioSeekLead earlier than the target, but not below 0.
      if (is_open(second)) second.seek.raise_locked(std::max(0.0, start - kAudioSeekLead));
      P.seek_pending = true;
      P.seek_target = start;
      P.seek_forward = false;
      P.seek_position = 0;
    }
    // Both drop limits, the next PCM time and the clock get the same media time, so picture and
    // sound count from one point.
    P.video_drop_before = P.audio_drop_before = start;
    P.next_pcm_time = start;
    clock_anchor_locked(start);
    // From here on the slots are only read or seek-requested under the lock, so seeks may touch them.
    P.sources_published = true;
  }
  // Started last, when the decoders, time bases and start values are in place. A running flag is
  // set only for a thread that really started, because joining one that did not is undefined.
  for (DemuxSource* s : {&first, &second}) {
    if (is_open(*s) && start_thread(&s->thread, demux_thread, s) == 0) s->running = true;
  }
  if (start_thread(&P.video_thread, video_thread, nullptr) == 0) P.video_running = true;
  if (start_thread(&P.audio_thread, audio_thread, nullptr) == 0) P.audio_running = true;
  char vcodec[24];
  char adesc[24];
  int w, h;
  double fps, dur;
  {
    Locked hold;
    // Copied under the lock so that the log call below runs without it. memcpy reads all 24 bytes,
    // so the fields in P must be at least that long.
    std::memcpy(vcodec, P.video_codec, sizeof vcodec);
    std::memcpy(adesc, P.audio_desc, sizeof adesc);
    w = P.width;
    h = P.height;
    fps = P.fps;
    dur = P.duration;
  }
  Tube_log("opened in %.2fs: video %s %dx%d %.0ffps, audio %s, duration %.1f", (SDL_GetTicks() - t0) / 1000.0, vcodec, w,
           h, fps, adesc, dur);
  return nullptr;
}

}  // namespace tube
