// Audio route hooks: whatever device the player asks for, its playback opens on the route the
// worker named in VEL_MV_PCM, through ALSA or tinyalsa, and the status line learns the open's
// result ("pcm_error") and whether sound reached the routed handle ("pcm_written"). Capture opens
// pass through untouched. ALSA's own header is included so the compiler checks that every hook has
// exactly the library's signature; tinyalsa has no header here, so its four calls are declared below
// from their documented form.
#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <cstdlib>

#include "route.h"
#include "shim_state.h"

struct pcm;
struct pcm_config;

namespace vel::shim {

std::atomic<int32_t> pcm_error{0};
std::atomic<bool> pcm_written{false};

namespace {

constexpr int kMissing = -38;
constexpr int kNoDevice = -19;
constexpr unsigned int kTinyCapture = 0x10000000;

std::atomic<snd_pcm_t*> target_pcm{nullptr};
std::atomic<struct pcm*> target_tiny{nullptr};

void note_tiny_write(struct pcm* handle, bool wrote) {
  if (wrote && handle == target_tiny.load(std::memory_order_acquire)) {
    pcm_written.store(true, std::memory_order_release);
  }
}

using AlsaWriteFn = snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t);

// ALSA's two interleaved writes: frames written, > 0 on success.
snd_pcm_sframes_t forward_alsa_write(const char* name, snd_pcm_t* handle, const void* buffer, snd_pcm_uframes_t size) {
  AlsaWriteFn next = next_of<AlsaWriteFn>(name);
  if (next == nullptr) return kMissing;
  snd_pcm_sframes_t result = next(handle, buffer, size);
  if (result > 0 && handle == target_pcm.load(std::memory_order_acquire)) {
    pcm_written.store(true, std::memory_order_release);
  }
  return result;
}

using TinyWriteFn = int (*)(struct pcm*, const void*, unsigned int);

// The three tinyalsa writes that take data: byte writes succeed with 0 (and count only when they
// carried bytes), frame writes return the frames done.
int forward_tiny_write(const char* name, struct pcm* handle, const void* data, unsigned int n, bool frames) {
  TinyWriteFn next = next_of<TinyWriteFn>(name);
  if (next == nullptr) return kMissing;
  int result = next(handle, data, n);
  note_tiny_write(handle, frames ? result > 0 : result == 0 && n != 0);
  return result;
}

}  // namespace
}  // namespace vel::shim

using namespace vel::shim;

extern "C" {

MV_EXPORT int snd_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode) {
  using Fn = int (*)(snd_pcm_t**, const char*, snd_pcm_stream_t, int);
  Fn next = next_of<Fn>("snd_pcm_open");
  if (next == nullptr) return kMissing;
  if (stream != SND_PCM_STREAM_PLAYBACK) return next(pcm, name, stream, mode);
  const char* device = alsa_route(std::getenv("VEL_MV_PCM"));
  if (device == nullptr) return kRouteRefused;
  int result = next(pcm, device, SND_PCM_STREAM_PLAYBACK, mode);
  pcm_error.store(result < 0 ? result : 0, std::memory_order_release);
  if (result >= 0 && pcm != nullptr) target_pcm.store(*pcm, std::memory_order_release);
  return result;
}

MV_EXPORT snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size) {
  return forward_alsa_write("snd_pcm_writei", pcm, buffer, size);
}

MV_EXPORT snd_pcm_sframes_t snd_pcm_mmap_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size) {
  return forward_alsa_write("snd_pcm_mmap_writei", pcm, buffer, size);
}

MV_EXPORT struct pcm* pcm_open(unsigned int card, unsigned int device, unsigned int flags,
                               struct pcm_config* config) {
  using Fn = struct pcm* (*)(unsigned int, unsigned int, unsigned int, struct pcm_config*);
  Fn next = next_of<Fn>("pcm_open");
  if (next == nullptr) return nullptr;
  if ((flags & kTinyCapture) != 0) return next(card, device, flags, config);
  uint32_t route_card = 0, route_device = 0;
  if (!tiny_route(std::getenv("VEL_MV_PCM"), &route_card, &route_device)) {
    pcm_error.store(kRouteRefused, std::memory_order_release);
    return nullptr;
  }
  struct pcm* handle = next(route_card, route_device, flags, config);
  using ReadyFn = int (*)(struct pcm*);
  ReadyFn ready = next_of<ReadyFn>("pcm_is_ready");
  if (handle == nullptr || (ready != nullptr && !ready(handle))) {
    pcm_error.store(kNoDevice, std::memory_order_release);
    return handle;
  }
  pcm_error.store(0, std::memory_order_release);
  target_tiny.store(handle, std::memory_order_release);
  return handle;
}

MV_EXPORT int pcm_write(struct pcm* pcm, const void* data, unsigned int count) {
  return forward_tiny_write("pcm_write", pcm, data, count, false);
}

MV_EXPORT int pcm_mmap_write(struct pcm* pcm, const void* data, unsigned int count) {
  return forward_tiny_write("pcm_mmap_write", pcm, data, count, false);
}

MV_EXPORT int pcm_writei(struct pcm* pcm, const void* data, unsigned int frame_count) {
  return forward_tiny_write("pcm_writei", pcm, data, frame_count, true);
}

MV_EXPORT int pcm_mmap_commit(struct pcm* pcm, unsigned int offset, unsigned int frames) {
  using Fn = int (*)(struct pcm*, unsigned int, unsigned int);
  Fn next = next_of<Fn>("pcm_mmap_commit");
  if (next == nullptr) return kMissing;
  int result = next(pcm, offset, frames);
  note_tiny_write(pcm, result > 0);
  return result;
}

}  // extern "C"
