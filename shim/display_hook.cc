// The display hook: captures the player's video layer from its layer requests (0x47, 0x49),
// moves it into the worker's rectangle, and lets the control thread send it again after each
// control line. Everything else passes through untouched.
#include <dlfcn.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "layer_entry.h"
#include "shim_state.h"

namespace vel::shim {

using IoctlFn = int (*)(int, unsigned long, ...);

// Held across the driver calls as well as the state changes, so a player request and a reissue
// cannot interleave. The three atomics below can be read without it.
pthread_mutex_t layer_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> frame_seen{false};
std::atomic<int32_t> video_w{0};
std::atomic<int32_t> video_h{0};

namespace {

// Guarded by layer_lock.
Rect target_rect;
bool video_hidden = false;
// -1 means that no layer is captured, and reissue_layer then sends nothing.
int layer_fd = -1;
uint64_t layer_screen = 0;
unsigned long layer_request = kLayerRequest1;
// Both caches hold the entry as the player sent it, before patching, so each reissue fits the
// window again from the original values and can show a layer that was hidden.
uint8_t cached1[kEntrySize1];
uint8_t cached2[kEntrySize2];

IoctlFn next_ioctl() { return next_of<IoctlFn>("ioctl"); }

// Caller holds layer_lock. `patch1` and `patch2` are the two entry sizes of patch_entry.
void patch(const LayerLayout& l, uint8_t* e) {
  // The layout is told apart by address, so `l` must be one of the two constants and not a copy.
  PatchResult r = &l == &kLayout2 ? patch2(e, target_rect, video_hidden) : patch1(e, target_rect, video_hidden);
  if (r.fitted) {
    video_w.store(static_cast<int32_t>(r.src_w), std::memory_order_release);
    video_h.store(static_cast<int32_t>(r.src_h), std::memory_order_release);
  }
}

}  // namespace

// A null `r` keeps the current rectangle but still updates the hidden flag. Nothing is sent to the
// driver here; the change shows at the next layer request or reissue_layer call.
void layer_set_target(const Rect* r, bool hidden) {
  pthread_mutex_lock(&layer_lock);
  if (r != nullptr) target_rect = *r;
  video_hidden = hidden;
  pthread_mutex_unlock(&layer_lock);
}

void layer_set_rect(const Rect& r) {
  pthread_mutex_lock(&layer_lock);
  target_rect = r;
  pthread_mutex_unlock(&layer_lock);
}

void reissue_layer() {
  pthread_mutex_lock(&layer_lock);
  IoctlFn next = next_ioctl();
  if (next != nullptr && layer_fd >= 0) {
    const LayerLayout& l = layer_request == kLayerRequest2 ? kLayout2 : kLayout1;
    // Sized for the larger entry so that either layout fits. Patching this copy keeps the cache
    // unpatched.
    uint8_t local[kEntrySize2];
    std::memcpy(local, layer_request == kLayerRequest2 ? cached2 : cached1, l.size);
    patch(l, local);
    // Same argument order that the hook reads: screen, entry address, entry count. `next` is
    // called directly because the hook would try to take layer_lock again.
    uint64_t args[4] = {layer_screen, reinterpret_cast<uintptr_t>(local), 1, 0};
    next(layer_fd, layer_request, args);
  }
  pthread_mutex_unlock(&layer_lock);
}

}  // namespace vel::shim

using namespace vel::shim;

extern "C" MV_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  IoctlFn next = next_ioctl();
  if (next == nullptr) return -38;
  const LayerLayout* l = layout_for(request);
  if (l == nullptr || arg == nullptr) return next(fd, request, arg);

  pthread_mutex_lock(&layer_lock);
  uint64_t args[4];
  std::memcpy(args, arg, sizeof args);
  auto* entries = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(args[1]));
  bool captured = false;
  if (entries != nullptr && args[2] != 0) {
    // The cap limits only how many entries are inspected; the driver still receives the player's
    // own count.
    uint64_t walk = args[2] < kMaxEntryWalk ? args[2] : kMaxEntryWalk;
    for (uint64_t i = 0; i < walk; ++i) {
      uint8_t* e = entries + i * l->size;
      if (entry_u32(e, l->channel) != 0) continue;
      if (e[l->enable] != 0) {
        // The copy must come before patch(), which overwrites the window and may clear the enable
        // byte.
        std::memcpy(request == kLayerRequest2 ? cached2 : cached1, e, l->size);
        layer_fd = fd;
        layer_screen = args[0];
        layer_request = request;
        patch(*l, e);
        captured = true;
      } else if (fd == layer_fd) {
        // The player switched the layer off itself, so forgetting it keeps a later reissue from
        // bringing it back.
        layer_fd = -1;
      }
    }
  }
  int result = next(fd, request, arg);
  // Set only once the driver has accepted a request that carried a captured layer.
  if (captured && result >= 0) frame_seen.store(true, std::memory_order_release);
  pthread_mutex_unlock(&layer_lock);
  return result;
}
