// Lifecycle of the engine and its sessions: the entry-point table, init, open, close, quit and the
// status record with the state update that turns the threads' flags into the session state.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "engine.h"
#include "guarded_input.h"
#include "log.h"
#include "player_state.h"
#include "position_clamp.h"
#include "state_update.h"

extern "C" {
#include <libavutil/log.h>
}

namespace tube {

// State shared by the host's calls and the session's threads; functions ending in _locked expect
// the caller to hold P.mu.
PlayerState P;
std::atomic<AudioMode> audio_mode{AudioMode::analog};
std::mutex output_lock;
bool audio_ref = false;

namespace {
bool lock_ready = false;  // init created the mutex (host thread only)
}

int start_thread(pthread_t* thread, void* (*body)(void*), void* arg) {
  return pthread_create(thread, nullptr, body, arg);
}

// The deadline is absolute on CLOCK_MONOTONIC, the clock MVTube_init gives P.cv, and the two must
// stay the same. Nanoseconds must be below one second, hence the carry: 950000000 plus 100 ms is
// 1050000000, so one second more and 50000000. Where long has 32 bits, ms must not exceed 1147 or
// the sum can overflow. The wait may end early, so callers test their condition again.
void timed_wait_locked(int ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_nsec += static_cast<long>(ms) * 1000000L;
  ts.tv_sec += ts.tv_nsec / 1000000000L;
  ts.tv_nsec %= 1000000000L;
  pthread_cond_timedwait(&P.cv, &P.mu, &ts);
}

void fail_locked(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(P.message, sizeof P.message, fmt, ap);
  va_end(ap);
  P.state = MVTUBE_ERROR;
  broadcast();
}

// The clock runs only while all the conditions hold; otherwise the position rests at base_time
// less latency, so base_time must already include what was played. The tick difference is taken in
// 32 bits and survives a wrap: from 4294967000 to 200 is 496 ms, or 0.496 s. Latency can push the
// sum below 0 near the start, hence the floor.
double now_position_locked() {
  double elapsed = 0;
  if (P.started && !P.paused && !P.buffering && !P.switching && P.state == MVTUBE_PLAYING) {
    elapsed = static_cast<uint32_t>(SDL_GetTicks() - P.base_tick) / 1000.0;
  }
  double p = P.base_time + elapsed - P.latency;
  return p > 0 ? p : 0;
}

double host_position_locked() { return std::max(0.0, now_position_locked() - P.origin); }

std::optional<double> clamp_position_locked(double t) { return clamp_position(t, P.duration); }

void clock_anchor_locked(double time) {
  P.base_time = time;
  P.base_tick = SDL_GetTicks();
}

void drop_pictures_locked() {
  for (auto& pic : P.pictures) av_frame_free(&pic.frame);
  P.pic_head = P.pic_count = 0;
}

// Only the indices are cleared, the samples stay. The timeline goes with them, since
// state_update_locked takes the clock's start from its first entry and a stale one would put the
// clock at the old place.
void ring_reset_locked() {
  P.ring_read = P.ring_write = P.ring_fill = 0;
  P.timeline.head = P.timeline.count = 0;
}

namespace {

// What decides the state and the buffered figure, as the threads have left it (P.mu held).
StateInputs state_inputs_locked() {
  StateInputs in;
  in.active = P.active;
  in.state = P.state;
  in.switching = P.switching;
  in.paused = P.paused;
  in.started = P.started;
  in.buffering = P.buffering;
  in.ended = P.ended;
  in.live = P.live;
  in.has_video = P.has_video;
  in.pictures_queued = P.pic_count;
  in.video_end = P.vq.end;
  in.audio_end = P.aq.end;
  in.audio_decoding_ended = P.audio_decoding_ended;
  in.video_highest = P.vq.highest;
  in.audio_highest = P.aq.highest;
  in.position = now_position_locked();
  in.ring_frames = P.ring_fill;
  return in;
}

}  // namespace

void state_update_locked() {
  StateDecision d = decide_state(state_inputs_locked());
  if (d.start) {
    if (!P.started) {
      Tube_log("started after %.2fs buffered", d.ahead);
    } else {
      Tube_log("resumed, %.1fs buffered", d.ahead);
    }
    P.started = true;
    P.buffering = false;
    P.base_tick = SDL_GetTicks();
    // The clock restarts at the first timeline entry; without one it goes on from base_time as it
    // stands.
    if (P.timeline.count > 0) P.base_time = timeline_head(P.timeline).start;
  }
  P.state = d.state;
}

namespace {

// Destroys and rebuilds P in place, mutex and condition variable included, so init creates those
// afterwards, and no thread may be using P.
void reset_state() {
  P.~PlayerState();
  new (&P) PlayerState();
}

void free_owned_strings() {
  for (auto*& s : P.owned) {
    delete[] s;
    s = nullptr;
  }
}

char* own(const char* s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s);
  char* copy = new char[n + 1];
  std::memcpy(copy, s, n + 1);
  return copy;
}

// The flag guards pthread_join, which is undefined for a thread never started or already joined.
void join(pthread_t& t, bool& running) {
  if (running) pthread_join(t, nullptr);
  running = false;
}

void close_source(DemuxSource& s) {
  // The format context does not own custom I/O, which every source has: free it ourselves.
  if (s.fmt) s.fmt->pb = nullptr;
  avformat_close_input(&s.fmt);
  vel::close_guarded_input(&s.guarded);
  if (s.avio) {
    // avio_context_free leaves the buffer alone, and FFmpeg may have replaced the one first given,
    // so it is freed through the context's own pointer.
    av_freep(&s.avio->buffer);
    avio_context_free(&s.avio);
  }
  chunk_free(s.reader);
  s.reader = nullptr;
  s.video_index = s.audio_index = -1;
  s.seek.pending = false;
}

}  // namespace

void close_session() {
  release_presented_picture();
  join_route_thread();
  if (!P.active) return;
  // Set before the broadcast under P.mu: a thread that has just tested abort is by then waiting
  // and gets woken, and one that takes the lock later sees it set.
  P.abort = true;
  {
    Locked hold;
    broadcast();
  }
  // P.mu is not held during the joins, because the threads need it to notice abort and leave.
  // Sources, decoders and queues are freed only after the last join.
  join(P.opener, P.opener_running);
  join(P.src[0].thread, P.src[0].running);
  join(P.src[1].thread, P.src[1].running);
  join(P.video_thread, P.video_running);
  join(P.audio_thread, P.audio_running);
  Locked hold;
  close_source(P.src[0]);
  close_source(P.src[1]);
  avcodec_free_context(&P.vdec);
  avcodec_free_context(&P.adec);
  swr_free(&P.swr);
  q_free(P.vq);
  q_free(P.aq);
  q_free(P.vhist);
  q_free(P.ahist);
  drop_pictures_locked();
  ring_reset_locked();
  free_owned_strings();
  P.reset_session();
}

}  // namespace tube

using namespace tube;

static bool MVTube_init(int mode) {
  reset_state();
  P.gain = P.gain_target = 1.0f;
  pthread_mutex_init(&P.mu, nullptr);
  // Timed waits run on the monotonic clock, so a change of the wall clock cannot stretch them.
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&P.cv, &attr);
  pthread_condattr_destroy(&attr);
  lock_ready = true;
  avformat_network_init();
  av_log_set_level(AV_LOG_QUIET);
  P.ring = new (std::nothrow) float[kRingFrames * 2];
  audio_mode = static_cast<AudioMode>(mode);  // kept as given: a switch checks its mode, init does not
  return P.ring != nullptr;
}

static bool MVTube_open(const MVTubeParams* params) {
  if (!lock_ready || !P.ring) return false;  // init first (or init failed)
  close_session();
  Locked hold;
  P.reset_session();
  P.abort = false;
  P.active = true;
  MVTubeParams copy{};
  if (params) std::memcpy(&copy, params, sizeof copy);
  // A hint that is not a finite number tells nothing: as if the host had given none.
  if (!std::isfinite(copy.fps_hint)) copy.fps_hint = 0;
  if (!std::isfinite(copy.duration_hint)) copy.duration_hint = 0;
  const char** fields[8] = {&copy.video_url,   &copy.label,   &copy.audio_url,   &copy.single_url,
                            &copy.headers,     &copy.user_agent, &copy.local_video, &copy.local_audio};
  for (int i = 0; i < 8; i++) {
    // fields points into copy, so the host's pointers are swapped for owned copies before P.params
    // takes them; the host may free its strings once this returns. Null params leave copy zeroed,
    // and null strings stay null.
    P.owned[i] = own(*fields[i]);
    *fields[i] = P.owned[i];
  }
  P.params = copy;
  q_alloc(P.vq);
  q_alloc(P.aq);
  q_alloc(P.vhist);
  q_alloc(P.ahist);
  P.state = MVTUBE_OPENING;
  P.buffering = true;
  P.net_generation++;
  P.serial++;
  P.live = copy.live != 0;
  P.audio_only = copy.audio_only != 0;
  P.tag = copy.tag;
  P.height = copy.height_hint;
  // Assumes a 16:9 picture: 720 gives 1280, 480 gives 853. The 64-bit product keeps a huge hint
  // from overflowing before the division.
  P.width = copy.height_hint > 0 ? static_cast<int>(static_cast<int64_t>(copy.height_hint) * 16 / 9) : 0;
  P.fps = copy.fps_hint;
  P.show_next = true;
  int e = start_thread(&P.opener, opener, nullptr);
  if (e != 0) {
    // Without an opener nothing would ever leave state 1: report the failure instead.
    fail_locked("Không mở được luồng (%s)", std::strerror(e));
    Tube_log("open failed: cannot start opener thread: %s", std::strerror(e));
  } else {
    P.opener_running = true;
  }
  // True even when the opener did not start: the host learns of that from the status.
  return true;
}

static void MVTube_quit() {
  close_session();
  {
    std::lock_guard<std::mutex> out(output_lock);
    close_device();
  }
  // Freed only now that the session's threads are joined and the device is closed.
  delete[] P.ring;
  P.ring = nullptr;
  release_presenter();
  if (audio_ref) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    audio_ref = false;
  }
  if (lock_ready) {
    pthread_cond_destroy(&P.cv);
    pthread_mutex_destroy(&P.mu);
    lock_ready = false;
  }
  avformat_network_deinit();
}

static void MVTube_status(MVTubeStatus* out) {
  if (!out) return;
  uint32_t underruns, limited, invalid;
  bool report = false;
  std::memset(out, 0, sizeof *out);
  {
    Locked hold;
    underruns = P.underruns;
    limited = P.limited;
    invalid = P.invalid;
    if (underruns != P.underruns_seen) {
      P.underruns_seen = underruns;
      report = true;
    }
    state_update_locked();
    if (!P.active) {
      out->state = MVTUBE_CLOSED;
      out->speed = 1.0f;
    } else {
      // Taken after the update, which may re-anchor the clock.
      StateInputs in = state_inputs_locked();
      double position = host_position_locked();
      out->state = P.state;
      out->position = position;
      out->duration = P.duration;
      double m = std::max(0.0, queued_ahead(in));
      if (queues_ended(in) || m > kAheadIsUnlimited) {
        // All that remains counts as buffered: duration 300 and position 280 give 20. Without a
        // duration the figure is 0.
        out->buffered = P.duration > 0 ? P.duration - position : 0;
      } else {
        out->buffered = m;
      }
      out->width = P.width;
      out->height = P.height;
      out->fps = P.fps;
      std::memcpy(out->video_codec, P.video_codec, sizeof out->video_codec);
      std::memcpy(out->audio_desc, P.audio_desc, sizeof out->audio_desc);
      out->tag = P.tag;
      out->decoded = P.decoded;
      out->dropped = P.dropped;
      out->av_diff_ms = P.av_diff_ms;
      out->live = P.live;
      out->audio_only = P.audio_only || P.no_picture;
      out->audio_started = P.audio_started;
      out->switching = P.switching;
      AudioOutput output = P.usb_not_ready ? AudioOutput::none : (P.usb ? AudioOutput::usb : AudioOutput::analog);
      out->output = static_cast<int32_t>(output);
      out->speed = 1.0f;
      std::memcpy(out->message, P.message, sizeof out->message);
      out->message[sizeof out->message - 1] = '\0';
    }
  }
  if (report) Tube_log("audio underruns=%u limited_samples=%u invalid_samples=%u", underruns, limited, invalid);
  // Runs after P.mu is released, so the SDL query holds up no thread waiting for it. A started USB
  // output whose device is absent or stopped is reported as none; during a switch the output is
  // left as it is.
  SDL_AudioDeviceID dev = P.device;
  if (out->output == static_cast<int32_t>(AudioOutput::usb) && out->audio_started && !out->switching &&
      (dev == 0 || SDL_GetAudioDeviceStatus(dev) == SDL_AUDIO_STOPPED)) {
    out->output = static_cast<int32_t>(AudioOutput::none);
  }
}

static void Tube_logger(MVTubeLogFn fn) { set_log_callback(fn); }

// The initialisers are positional, so their order must match the fields of MVTubeApi.
static const MVTubeApi kApi = {
    2,
    MVTube_init,
    MVTube_quit,
    MVTube_open,
    MVTube_setPaused,
    MVTube_seek,
    MVTube_setGain,
    MVTube_status,
    MVTube_draw,
    Tube_logger,
    MVTube_paint,
    MVTube_setAudioMode,
};

// C linkage and default visibility let a host look this name up in the library. The table is
// static, so the pointer stays valid while the library is loaded and is not to be freed.
extern "C" __attribute__((visibility("default"))) const MVTubeApi* vel_tube_api_v1(void) { return &kApi; }
