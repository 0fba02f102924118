// State shared by the shim's hook files. The library is a plain procedural module: file-static
// state with constant initialisers, no object that needs a destructor (the control thread may still
// be running while the player exits), nothing allocated.
//
// Lock order: `lock` before `layer_lock`; `status_lock` is a leaf taken inside either.
#pragma once

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "placement.h"

#define MV_EXPORT __attribute__((visibility("default")))

namespace vel::shim {

// The next definition of `name` after this library (null when there is none). Hooks look it up on
// every call, so a library loaded later or a different load order is always honoured.
template <typename F>
F next_of(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Covers the control pass, the setup in TPlayerCreate and the reset in TPlayerDestroy.
extern pthread_mutex_t lock;

// Audio route result and the first-sound flag, read by the control thread for the status line.
extern std::atomic<int32_t> pcm_error;
extern std::atomic<bool> pcm_written;

// Picture flags, set by the display hook and read by the status line.
extern std::atomic<bool> frame_seen;
extern std::atomic<int32_t> video_w;
extern std::atomic<int32_t> video_h;

// Sets the target rectangle (when `r` is not null) and the hidden flag, under `layer_lock`.
void layer_set_target(const Rect* r, bool hidden);

// Sets only the target rectangle, under `layer_lock`: the player's create takes its rectangle from
// the environment, while a control line already applied may have hidden the layer.
void layer_set_rect(const Rect& r);

// Sends the captured video layer again with the current target and hidden flag. The caller holds
// `lock`; this takes `layer_lock`.
void reissue_layer();

}  // namespace vel::shim
