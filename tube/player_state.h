// The engine's single state record `P`: what lives from init to quit and everything of the current
// session, behind one mutex and one condition variable. Every change another thread may wait for is
// followed by a broadcast, never a signal, since threads wait on the same variable for different
// reasons.
//
// Locks: `P.mu` guards every plain field below unless a field says otherwise. `output_lock` (audio
// device open/close) is taken before `P.mu` wherever both are held; the log lock may be taken while
// `P.mu` is held.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include <SDL2/SDL.h>

#include "chunk_reader.h"
#include "packet_queue.h"
#include "pcm_timeline.h"
#include "seek_request.h"
#include "tube_api.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace tube {

constexpr int kRingFrames = 96000;  // 2 s of stereo float at 48 kHz
constexpr int kSampleRate = 48000;
constexpr int kSegments = 512;
constexpr int kPictureSlots = 6;
constexpr int kMessageBytes = 160;
// A network seek of separate streams asks the audio source for this many seconds earlier than the
// video (audio seeks land on any packet, video only on a keyframe before the target), and lands on
// the first video packet only when it lies at most this far before the target.
constexpr double kAudioSeekLead = 6.5;
// The open record's start is sought only above this many seconds.
constexpr double kMinStartSeek = 0.5;

// The audio output the host asks for (init and `MVTube_setAudioMode`).
enum class AudioMode : int { analog = 1, usb = 2 };

// The audio output the status reports: none while a USB device is not ready, else the mode.
enum class AudioOutput : int { none = 0, analog = 1, usb = 2 };

// One demuxer slot (`src[0]`: video or single source, `src[1]`: separate audio).
struct DemuxSource {
  AVFormatContext* fmt = nullptr;
  ChunkReader* reader = nullptr;  // separate URLs only
  AVIOContext* avio = nullptr;    // custom I/O over the reader
  AVIOContext* guarded = nullptr;  // what the demuxer reads: every source through the box guard
  int video_index = -1;
  int audio_index = -1;
  pthread_t thread{};
  bool running = false;             // thread handle valid; touched by the opener and close only
  SeekRequest seek;
};

// A decoded picture ready for presentation.
struct Picture {
  AVFrame* frame = nullptr;
  double time = 0;
};

// What lives from init to quit: the lock, the audio device and its output route, the gain and the
// output's counters, the PCM ring, and the host's paint area. Open leaves all of it as it is.
struct EngineState {
  pthread_mutex_t mu;
  pthread_cond_t cv;

  // Set by close to end the session's threads (read without the lock by FFmpeg's interrupt
  // callbacks); cleared by open before it starts the next session's threads.
  std::atomic<bool> abort{false};

  // Audio device, kept open across sessions.
  std::atomic<SDL_AudioDeviceID> device{0};
  SDL_AudioFormat device_format = AUDIO_S16SYS;
  double latency = 0;
  bool usb = false;
  bool usb_not_ready = false;

  // Output switch, on a thread of its own.
  pthread_t route_thread{};
  bool route_running = false;  // host thread only (see setAudioMode)
  bool switching = false;
  std::atomic<bool> route_done{false};
  double switch_position = 0;
  AudioMode switch_mode = AudioMode::analog;

  // Gain and what the output counted.
  float gain = 1.0f, gain_target = 1.0f, gain_step = 0;
  int gain_frames_left = 0;
  uint32_t underruns = 0, limited = 0, invalid = 0, underruns_seen = 0;

  // PCM ring (allocated by init) with the timeline of its media times. Close and every seek empty
  // both (ring_reset_locked).
  float* ring = nullptr;
  int ring_read = 0, ring_write = 0, ring_fill = 0;
  PcmSegment segments[kSegments];
  Timeline timeline{segments, kSegments};

  // The host's paint area (the last rectangle painted): the size pictures are decoded to.
  int paint_w = 0, paint_h = 0;
};

// Everything of one session: made whole by open (reset_session), so that nothing of a session
// before can leak into the next. What it holds of FFmpeg (sources, decoders, packets, pictures) and
// the strings it owns are freed by close before the record is reset.
struct Session {
  bool active = false;
  pthread_t opener{}, video_thread{}, audio_thread{};
  bool opener_running = false, video_running = false, audio_running = false;  // host thread only
  MVTubeParams params{};  // strings point into owned copies below
  char* owned[8] = {};

  // Opening.
  DemuxSource src[2];
  // The opener has finished writing the demuxer slots and handed them over. Until then the slots are
  // the opener's alone: a seek must neither read them nor raise their seek requests (which would also
  // interrupt the open). State 1 does not cover this, since a USB device that fails at start sets
  // state 2 while the sources are still opening.
  bool sources_published = false;

  // Queues and seeking.
  PacketQueue vq, aq, vhist, ahist;
  int32_t net_generation = 0;
  int32_t serial = 0;
  bool seek_pending = false;
  bool seek_forward = false;
  double seek_target = 0;
  double seek_position = 0;

  // Decoding.
  AVCodecContext* vdec = nullptr;
  AVCodecContext* adec = nullptr;
  AVRational vtb{0, 1}, atb{0, 1};
  SwrContext* swr = nullptr;
  double video_drop_before = 0, audio_drop_before = 0;
  Picture pictures[kPictureSlots];
  int pic_head = 0, pic_count = 0;
  bool show_next = false;
  double next_pcm_time = 0;
  int degrade = 0;
  bool skip_logged = false;

  // The clock: media time base_time at SDL tick base_tick.
  double base_time = 0;
  uint32_t base_tick = 0;
  bool audio_started = false;  // the callback has delivered sound

  // Presentation statistics.
  int av_diff_ms = 0;
  uint32_t win_shown = 0, win_late = 0;
  double win_upload_ms = 0;
  uint32_t win_start = 0;

  // Session state.
  int state = MVTUBE_CLOSED;
  bool paused = false, buffering = false, started = false, ended = false;
  bool audio_decoding_ended = false, has_video = false, live = false, audio_only = false;
  // The sources opened and hold no video stream (has_video stays false until the decoders are open,
  // so it cannot tell an opening session from one without a picture).
  bool no_picture = false;
  double duration = 0;
  // The sources' start time: the media time at position 0. Packet, picture and clock times are media
  // times; what the host sees and asks for (status position, seek targets, the open record's start)
  // are positions, counted from here, so that they run from 0 to the duration. MPEG-TS, for one,
  // starts its time stamps well above 0.
  double origin = 0;
  char message[kMessageBytes] = {};
  uint32_t decoded = 0, dropped = 0;
  int width = 0, height = 0;
  double fps = 0;
  char video_codec[24] = {};
  char audio_desc[24] = {};
  int64_t tag = 0;
};

// The engine's state: what lives from init to quit, and the current session.
struct PlayerState : EngineState, Session {
  // Returns the session record to what it is before any open (P.mu held; the session's threads
  // joined and what it holds freed).
  void reset_session() { static_cast<Session&>(*this) = Session{}; }
};

extern PlayerState P;
extern std::atomic<AudioMode> audio_mode;
extern std::mutex output_lock;       // around opening and closing the device; before P.mu
extern bool audio_ref;               // the engine initialised SDL's audio subsystem

struct Locked {
  Locked() { pthread_mutex_lock(&P.mu); }
  ~Locked() { pthread_mutex_unlock(&P.mu); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};
inline void broadcast() { pthread_cond_broadcast(&P.cv); }
// Waits on P.cv for at most ms milliseconds (P.mu held).
void timed_wait_locked(int ms);

// Clock position in seconds of media time (P.mu held).
double now_position_locked();
// The clock as a position: from the sources' start, never below 0 (P.mu held).
double host_position_locked();
// A position the host asks for (a seek or the open record's start) cut to the last second of the
// duration, then to 0; none for a value that is not a finite number (position_clamp.h; P.mu held).
std::optional<double> clamp_position_locked(double t);
// Re-anchors the clock at `time` (P.mu held).
void clock_anchor_locked(double time);
// Turns the flags the threads set into the state (P.mu held).
void state_update_locked();
// Sets state 6 with a message (P.mu held).
void fail_locked(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Whether a packet queue is full by its entries (or, for video, its bytes), so that taking one out
// makes room the demuxer may be waiting for (P.mu held). Being far enough ahead of the clock also
// makes a queue full, but taking a packet does not change that.
bool queue_full_by_size_locked(const PacketQueue& q, bool video);

// Picture queue and PCM ring (P.mu held).
void drop_pictures_locked();
void ring_reset_locked();

// Starts a joinable thread; returns 0 or the error of pthread_create.
int start_thread(pthread_t* thread, void* (*body)(void*), void* arg);

// Thread bodies and helpers of the other files.
void* opener(void*);
void* demux_thread(void* slot);
void* video_thread(void*);
void* audio_thread(void*);
bool open_device_locked();  // output_lock held
void close_device();        // output_lock held
void SDLCALL audio_callback(void* userdata, Uint8* stream, int len);

}  // namespace tube
