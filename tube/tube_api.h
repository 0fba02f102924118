// The engine's C interface as the host sees it: the entry-point table behind `vel_tube_api_v1`, the
// open record the host fills and the status record it polls. The byte layout is a contract with a
// host that is not ours, so every offset and size is checked at compile time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct SDL_Surface;
struct SDL_Rect;

// Open record, 128 bytes, filled by the host. Strings are NUL-terminated and may be null; the engine
// copies every one of them.
typedef struct MVTubeParams {
  const char* video_url;  // separate video stream, read through the chunked reader
  int64_t video_size;     // bytes; 0 or less: learnt from the first reply
  int32_t height_hint;    // reported (with height*16/9 as width) until the stream is open
  double fps_hint;        // reported until open; used when the stream has no average frame rate
  const char* label;      // copied and released with the others; nothing reads it
  int64_t tag;            // handed back unchanged in the status record
  const char* audio_url;  // separate audio stream, chunked reader
  int64_t audio_size;
  const char* single_url;  // picture and sound in one stream, FFmpeg's own network input
  const char* headers;     // network option "headers" when non-empty
  const char* user_agent;  // network option "user_agent" when non-empty
  uint8_t live;            // no seeking, no duration, longer start buffers
  uint8_t audio_only;
  double start;  // seconds; sought at open when above 0.5 and not live
  const char* local_video;
  const char* local_audio;
  double duration_hint;  // seconds, used when the sources report none (not live)
} MVTubeParams;

// Status record, 296 bytes, zeroed and then filled by every status call.
typedef struct MVTubeStatus {
  int32_t state;  // MVTubeState
  double position;
  double duration;
  double buffered;
  int32_t width, height;
  double fps;
  char video_codec[24];
  char audio_desc[24];  // "%s %d kHz"
  int64_t tag;
  uint32_t decoded;
  uint32_t dropped;
  int32_t av_diff_ms;
  uint8_t live;
  uint8_t audio_only;
  uint8_t reserved;
  uint8_t audio_started;
  uint8_t switching;
  int32_t output;  // 0 none, 1 analog, 2 USB
  float speed;
  char message[160];
} MVTubeStatus;

typedef enum MVTubeState {
  MVTUBE_CLOSED = 0,
  MVTUBE_OPENING = 1,
  MVTUBE_BUFFERING = 2,
  MVTUBE_PLAYING = 3,
  MVTUBE_PAUSED = 4,
  MVTUBE_ENDED = 5,
  MVTUBE_ERROR = 6,
} MVTubeState;

typedef void (*MVTubeLogFn)(const char* line);

// The entry-point table: twelve 64-bit words. A bool result is one byte, 1 or 0.
typedef struct MVTubeApi {
  uint64_t version;  // 2
  bool (*init)(int audio_mode);
  void (*quit)(void);
  bool (*open)(const MVTubeParams* params);
  void (*set_paused)(bool paused);
  void (*seek)(double seconds);
  void (*set_gain)(float gain);
  void (*status)(MVTubeStatus* out);
  bool (*draw)(struct SDL_Surface* surface, const struct SDL_Rect* rect);
  void (*set_logger)(MVTubeLogFn fn);
  bool (*paint)(struct SDL_Surface* surface, const struct SDL_Rect* rect, bool force);
  bool (*set_audio_mode)(int mode);
} MVTubeApi;

const MVTubeApi* vel_tube_api_v1(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define VEL_TUBE_CHECK(field, off) static_assert(offsetof(MVTubeParams, field) == off, #field)
VEL_TUBE_CHECK(video_url, 0);
VEL_TUBE_CHECK(video_size, 8);
VEL_TUBE_CHECK(height_hint, 16);
VEL_TUBE_CHECK(fps_hint, 24);
VEL_TUBE_CHECK(label, 32);
VEL_TUBE_CHECK(tag, 40);
VEL_TUBE_CHECK(audio_url, 48);
VEL_TUBE_CHECK(audio_size, 56);
VEL_TUBE_CHECK(single_url, 64);
VEL_TUBE_CHECK(headers, 72);
VEL_TUBE_CHECK(user_agent, 80);
VEL_TUBE_CHECK(live, 88);
VEL_TUBE_CHECK(audio_only, 89);
VEL_TUBE_CHECK(start, 96);
VEL_TUBE_CHECK(local_video, 104);
VEL_TUBE_CHECK(local_audio, 112);
VEL_TUBE_CHECK(duration_hint, 120);
static_assert(sizeof(MVTubeParams) == 128, "open record size");
#undef VEL_TUBE_CHECK
#define VEL_TUBE_CHECK(field, off) static_assert(offsetof(MVTubeStatus, field) == off, #field)
VEL_TUBE_CHECK(state, 0);
VEL_TUBE_CHECK(position, 8);
VEL_TUBE_CHECK(duration, 16);
VEL_TUBE_CHECK(buffered, 24);
VEL_TUBE_CHECK(width, 32);
VEL_TUBE_CHECK(height, 36);
VEL_TUBE_CHECK(fps, 40);
VEL_TUBE_CHECK(video_codec, 48);
VEL_TUBE_CHECK(audio_desc, 72);
VEL_TUBE_CHECK(tag, 96);
VEL_TUBE_CHECK(decoded, 104);
VEL_TUBE_CHECK(dropped, 108);
VEL_TUBE_CHECK(av_diff_ms, 112);
VEL_TUBE_CHECK(live, 116);
VEL_TUBE_CHECK(audio_only, 117);
VEL_TUBE_CHECK(reserved, 118);
VEL_TUBE_CHECK(audio_started, 119);
VEL_TUBE_CHECK(switching, 120);
VEL_TUBE_CHECK(output, 124);
VEL_TUBE_CHECK(speed, 128);
VEL_TUBE_CHECK(message, 132);
static_assert(sizeof(MVTubeStatus) == 296, "status record size");
#undef VEL_TUBE_CHECK
static_assert(sizeof(MVTubeApi) == 12 * 8, "table of twelve words");
static_assert(sizeof(bool) == 1, "one-byte bool results");
#endif
