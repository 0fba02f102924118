// Audio output and the clock: one SDL audio device (analog: S16, 2048 frames; USB: F32, 1024
// frames) kept open across sessions, the callback that drains the PCM ring with gain, clipping and
// format conversion and re-anchors the clock on the timeline, pause, gain, and output switching on a
// thread of its own.
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine.h"
#include "log.h"
#include "player_state.h"

namespace tube {
namespace {

// Gain changes are spread over this many frames, 5 ms at 48 kHz, so the volume does not jump
// within a buffer.
constexpr int kGainRampFrames = 240;
// Device buffers: USB asks for float and short buffers, analog for 16-bit and longer ones.
constexpr int kUsbBufferFrames = 1024;
constexpr int kAnalogBufferFrames = 2048;
// The latency estimate: this many device buffers, plus the route's own delay in seconds.
constexpr double kLatencyBuffers = 2.5;
constexpr double kUsbRouteDelay = 0.07;
constexpr double kAnalogRouteDelay = 0.04;

// Releases the ALSA library's global configuration cache (it grows with every device open). The
// library may be absent.
void release_alsa_cache() {
  void* lib = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return;
  if (auto fn = reinterpret_cast<int (*)()>(dlsym(lib, "snd_config_update_free_global"))) fn();
  dlclose(lib);
}

// Thread body of an output switch. output_lock is held across close and open, while the state lock
// is taken only in short blocks, because the audio callback needs it too.
void* route_worker(void*) {
  bool opened;
  AudioMode mode;
  {
    std::lock_guard<std::mutex> out(output_lock);
    close_device();
    {
      Locked hold;
      mode = P.switch_mode;
    }
    audio_mode = mode;
    opened = open_device_locked();
  }
  {
    Locked hold;
    // base_time carries the latency on top of the position, so it is rebuilt with the new device's
    // latency: position 10 s and latency 0.123 s give 10.123.
    P.base_time = P.switch_position + P.latency;
    P.base_tick = SDL_GetTicks();
    if (!opened) {
      // A failed USB open is not fatal here: the flag asks for analog recovery and the session
      // stays paused or buffering. A failed analog open has no fallback.
      if (mode == AudioMode::usb) {
        P.usb_not_ready = true;
        P.usb = true;
        P.state = P.paused ? MVTUBE_PAUSED : MVTUBE_BUFFERING;
        Tube_log("USB output not ready; requesting analog recovery");
      } else {
        fail_locked("Cannot open selected MV audio output");
      }
    }
    P.switching = false;
    broadcast();
  }
  // Set last, since MVTube_setAudioMode joins this thread only once it reads true.
  P.route_done = true;
  return nullptr;
}

}  // namespace

// route_worker calls this with output_lock held and the state lock free, as the function takes the
// state lock itself.
bool open_device_locked() {
  release_alsa_cache();
  if (!audio_ref) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      Tube_log("audio init: %s", SDL_GetError());
      return false;
    }
    audio_ref = true;
  }
  bool usb = audio_mode == AudioMode::usb;
  SDL_AudioSpec want{}, have{};
  want.freq = kSampleRate;
  want.channels = 2;
  want.format = usb ? AUDIO_F32SYS : AUDIO_S16SYS;
  want.samples = usb ? kUsbBufferFrames : kAnalogBufferFrames;
  want.callback = audio_callback;
  {
    // Stored before the device opens because the callback derives its frame size from it. No
    // format changes are allowed in the open call, so SDL converts for the hardware and the
    // callback gets exactly this format.
    Locked hold;
    P.device_format = want.format;
  }
  SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (dev == 0) {
    Tube_log("audio open failed (%s): %s", usb ? "USB DAC" : "speaker", SDL_GetError());
    return false;
  }
  P.device = dev;
  double latency;
  {
    Locked hold;
    int rate = have.freq > 0 ? have.freq : kSampleRate;
    // At 48 kHz, analog gives 2048 * 2.5 / 48000 + 0.04, about 147 ms, and USB 1024 * 2.5 / 48000
    // + 0.07, about 123 ms.
    P.latency = have.samples * kLatencyBuffers / rate + (usb ? kUsbRouteDelay : kAnalogRouteDelay);
    P.usb_not_ready = false;
    P.usb = usb;
    if (P.switching) P.base_time = P.switch_position + P.latency;
    latency = P.latency;
  }
  Tube_log("audio out %s: %d Hz, %s stereo, %d frames/buffer, latency estimate %.0f ms",
           usb ? "USB DAC" : "analog", have.freq, have.format == AUDIO_F32SYS ? "F32" : "S16", have.samples,
           latency * 1000);
  SDL_PauseAudioDevice(dev, 0);
  return true;
}

// Call without the state lock: SDL waits for a running callback, which may itself be waiting for
// that lock. The exchange leaves 0 behind, so a second call does nothing.
void close_device() {
  SDL_AudioDeviceID dev = P.device.exchange(0);
  if (dev != 0) SDL_CloseAudioDevice(dev);
}

void SDLCALL audio_callback(void*, Uint8* stream, int len) {
  Locked hold;
  // Zero is silence in both formats, so an early return or a short fill needs no further work.
  std::memset(stream, 0, len);
  if (!P.active || P.state != MVTUBE_PLAYING || !P.started || P.paused || P.buffering || P.switching) return;
  bool f32 = P.device_format == AUDIO_F32SYS;
  int frame_bytes = f32 ? 8 : 4;
  int wanted = len / frame_bytes;
  if (wanted <= 0) {
    P.base_tick = SDL_GetTicks();
    return;
  }
  int done = 0;
  while (done < wanted && P.ring_fill > 0) {
    // Each run stops at the ring's end and at the end of the head timeline block. With 500 frames
    // left before the wrap and 2048 wanted, the first run takes at most 500 and the next starts at
    // index 0.
    int n = std::min({wanted - done, kRingFrames - P.ring_read, P.ring_fill});
    if (P.timeline.count > 0) n = std::min(n, static_cast<int>(timeline_head(P.timeline).frames));
    if (n <= 0) break;
    const float* src = P.ring + static_cast<size_t>(P.ring_read) * 2;
    for (int i = 0; i < n; i++) {
      if (P.gain_frames_left > 0) {
        P.gain_frames_left--;
        // The last step assigns the target itself, so rounding errors from the added steps do not
        // remain.
        P.gain = P.gain_frames_left == 0 ? P.gain_target : P.gain + P.gain_step;
      }
      float l = clean_sample(src[2 * i], P.gain, P.invalid, P.limited);
      float r = clean_sample(src[2 * i + 1], P.gain, P.invalid, P.limited);
      int o = done + i;
      if (f32) {
        reinterpret_cast<float*>(stream)[2 * o] = l;
        reinterpret_cast<float*>(stream)[2 * o + 1] = r;
      } else {
        reinterpret_cast<int16_t*>(stream)[2 * o] = analog_sample(l);
        reinterpret_cast<int16_t*>(stream)[2 * o + 1] = analog_sample(r);
      }
    }
    P.ring_fill -= n;
    P.ring_read = (P.ring_read + n) % kRingFrames;
    if (P.timeline.count > 0) P.base_time = timeline_consume(P.timeline, n, kSampleRate);
    done += n;
  }
  if (done > 0) P.audio_started = true;
  P.base_tick = SDL_GetTicks();
  // Running dry is the end only when the packet queue has ended and the decoder is drained.
  // Otherwise it counts as an underrun, and later callbacks stay silent while buffering is set.
  if (done < wanted) {
    if (P.aq.end && P.audio_decoding_ended) {
      P.ended = true;
    } else {
      P.buffering = true;
      P.underruns++;
    }
  }
  broadcast();
}

// Must be called without the state lock, which route_worker needs in order to finish.
void join_route_thread() {
  if (P.route_running) {
    pthread_join(P.route_thread, nullptr);
    P.route_running = false;
  }
}

}  // namespace tube

using namespace tube;

void MVTube_setPaused(bool paused) {
  Locked hold;
  if (P.active && paused != P.paused) {
    P.base_time = now_position_locked() + P.latency;
    P.base_tick = SDL_GetTicks();
    P.paused = paused;
    if (paused && (P.state == MVTUBE_BUFFERING || P.state == MVTUBE_PLAYING)) {
      P.state = MVTUBE_PAUSED;
    } else if (!paused && P.state == MVTUBE_PAUSED) {
      P.state = P.started ? MVTUBE_PLAYING : MVTUBE_OPENING;
    }
  }
  broadcast();
}

void MVTube_setGain(float g) {
  Locked hold;
  // Clamping would let NaN through, so any non-finite gain becomes silence first.
  if (!std::isfinite(g)) g = 0;
  g = std::clamp(g, 0.0f, 1.0f);
  if (g == P.gain_target) return;
  P.gain_target = g;
  if (P.audio_started) {
    // The ramp starts from the current gain, even in mid-ramp: 1.0 to 0.4 is -0.0025 per frame.
    // Before any sound has played, the gain is set at once.
    P.gain_step = (g - P.gain) / kGainRampFrames;
    P.gain_frames_left = kGainRampFrames;
  } else {
    P.gain = g;
    P.gain_frames_left = 0;
  }
}

// True means the switch has started, not that the device opened. An unknown mode, a switch still
// running or no active session gives false.
bool MVTube_setAudioMode(int mode) {
  if (mode != static_cast<int>(AudioMode::analog) && mode != static_cast<int>(AudioMode::usb)) return false;
  if (P.route_running) {
    if (!P.route_done) return false;
    join_route_thread();
  }
  {
    Locked hold;
    if (!P.active) return false;
    P.switch_position = now_position_locked();
    P.base_time = P.switch_position + P.latency;
    P.switching = true;
    P.switch_mode = static_cast<AudioMode>(mode);
    P.base_tick = SDL_GetTicks();
    // Cleared before the thread starts, so it cannot overwrite the worker's own true.
    P.route_done = false;
  }
  if (start_thread(&P.route_thread, route_worker, nullptr) != 0) {
    Locked hold;
    // The old device has not been touched yet, so clearing the flag lets its callback play on.
    P.switching = false;
    return false;
  }
  P.route_running = true;
  return true;
}
