// The shim's start, the four player hooks, the control thread and the status line.
//
// At load the shim writes a first status line (the worker's startup heartbeat) and starts its one
// thread, which every 200 ms reads "control" in the session directory, applies each new line once
// and rewrites "status". The player's TPlayerCreate/Start/Pause/Destroy pass through the hooks so
// the shim holds the player's handle and knows whether playback was started; position, duration,
// is-playing, seek and volume are the player's own calls, found once at create.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control_line.h"
#include "shim_state.h"
#include "status_line.h"

namespace vel::shim {

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

using CreateFn = void* (*)(int);
using HandleFn = int (*)(void*);
using QueryFn = int (*)(void*, int*);
using SetFn = int (*)(void*, int);

constexpr int kPassMicros = 200000;
constexpr size_t kDirCap = 512;
constexpr size_t kPathCap = 560;

// Written under `lock`, read by TPlayerStart without it.
std::atomic<int32_t> current_volume{50};
std::atomic<SetFn> volume_player{nullptr};

// Guarded by `lock`.
void* player = nullptr;
SetFn seek_player = nullptr;
HandleFn pause_player = nullptr;
HandleFn start_player = nullptr;
QueryFn get_position = nullptr;
QueryFn get_duration = nullptr;
HandleFn is_playing = nullptr;
ControlMemory memory;

// Shared between the player's threads and the control thread.
std::atomic<bool> player_hook{false};
std::atomic<bool> ever_started{false};
std::atomic<bool> playback_started{false};
std::atomic<bool> running{false};

// The control thread: started and joined under `thread_lock`, never while `lock` is held.
pthread_mutex_t thread_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_t thread;
bool thread_started = false;

// Serialises the writers of "status.tmp" (load, TPlayerCreate and the control pass).
pthread_mutex_t status_lock = PTHREAD_MUTEX_INITIALIZER;

// The session directory, read once from VEL_MV_DIR; unusable when unset, empty or too long.
pthread_once_t dir_once = PTHREAD_ONCE_INIT;
char session_dir[kDirCap];
bool have_dir = false;

void read_dir() {
  const char* dir = std::getenv("VEL_MV_DIR");
  if (dir == nullptr || dir[0] == '\0' || std::strlen(dir) >= kDirCap) return;
  std::memcpy(session_dir, dir, std::strlen(dir) + 1);
  have_dir = true;
}

bool dir_path(char* out, const char* name) {
  pthread_once(&dir_once, read_dir);
  if (!have_dir) return false;
  int n = std::snprintf(out, kPathCap, "%s/%s", session_dir, name);
  return n > 0 && static_cast<size_t>(n) < kPathCap;
}

bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void status_write(int32_t position_ms, bool playing, int32_t duration_ms) {
  char tmp[kPathCap], final_path[kPathCap];
  if (!dir_path(tmp, "status.tmp") || !dir_path(final_path, "status")) return;
  pthread_mutex_lock(&status_lock);
  StatusValues v;
  v.player_hook = player_hook.load(std::memory_order_acquire);
  v.started = playback_started.load(std::memory_order_acquire);
  v.position_ms = position_ms;
  v.duration_ms = duration_ms;
  v.playing = playing;
  v.pcm_error = pcm_error.load(std::memory_order_acquire);
  v.pcm_written = pcm_written.load(std::memory_order_acquire);
  v.frame_seen = frame_seen.load(std::memory_order_acquire);
  v.width = video_w.load(std::memory_order_acquire);
  v.height = video_h.load(std::memory_order_acquire);
  char line[256];
  size_t len = format_status(v, line, sizeof line);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    bool ok = write_all(fd, line, len);
    if (close(fd) == 0 && ok) rename(tmp, final_path);
  }
  pthread_mutex_unlock(&status_lock);
}

// Reads the first line of "control" (at most 255 characters) into a zeroed buffer.
void read_control(char (&buf)[256]) {
  std::memset(buf, 0, sizeof buf);
  char path[kPathCap];
  if (!dir_path(path, "control")) return;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t got = 0;
  while (got < sizeof buf - 1) {
    ssize_t n = read(fd, buf + got, sizeof buf - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  char* end = std::strchr(buf, '\n');
  if (end != nullptr) std::memset(end, 0, sizeof buf - static_cast<size_t>(end - buf));
}

// Caller holds `lock`.
void set_volume(int32_t v) {
  int32_t clamped = clamp_volume(v);
  current_volume.store(clamped, std::memory_order_release);
  SetFn vp = volume_player.load(std::memory_order_acquire);
  if (ever_started.load(std::memory_order_acquire) && player != nullptr && vp != nullptr) {
    vp(player, player_volume(clamped));
  }
}

void control_pass() {
  pthread_mutex_lock(&lock);
  char buf[256];
  read_control(buf);
  ControlPlan plan = plan_control(buf, &memory);
  if (plan.apply) {
    layer_set_target(plan.rect_valid ? &plan.target : nullptr, plan.hidden);
    set_volume(plan.volume);
    reissue_layer();
    if (plan.seek && player != nullptr && seek_player != nullptr) seek_player(player, plan.seek_ms);
    if (plan.pause == PauseAction::pause) {
      if (player != nullptr && pause_player != nullptr) pause_player(player);
      playback_started.store(false, std::memory_order_release);
    } else if (plan.pause == PauseAction::resume) {
      if (player != nullptr && start_player != nullptr && start_player(player) >= 0) {
        playback_started.store(true, std::memory_order_release);
      }
    }
  }
  int32_t position = -1, duration = 0;
  bool playing = playback_started.load(std::memory_order_acquire);
  if (ever_started.load(std::memory_order_acquire) && player != nullptr) {
    int value = 0;
    if (get_position != nullptr) position = get_position(player, &value) < 0 ? -1 : value;
    if (get_duration != nullptr) duration = get_duration(player, &value) < 0 ? 0 : value;
    if (is_playing != nullptr) playing = is_playing(player) > 0;
  }
  status_write(position, playing, duration);
  pthread_mutex_unlock(&lock);
}

void* control_thread(void*) {
  do {
    control_pass();
    usleep(kPassMicros);
  } while (running.load(std::memory_order_acquire));
  return nullptr;
}

// Starts the control thread unless one runs. Signals stay with the player's own threads.
void start_control_thread() {
  pthread_mutex_lock(&thread_lock);
  if (!thread_started) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    thread_started = pthread_create(&thread, nullptr, control_thread, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  pthread_mutex_unlock(&thread_lock);
}

void stop_control_thread() {
  pthread_mutex_lock(&thread_lock);
  if (thread_started) {
    pthread_join(thread, nullptr);
    thread_started = false;
  }
  pthread_mutex_unlock(&thread_lock);
}

__attribute__((constructor)) void mv_loaded() {
  status_write(-1, false, 0);
  running.store(true, std::memory_order_release);
  start_control_thread();
}

}  // namespace
}  // namespace vel::shim

using namespace vel::shim;

extern "C" {

MV_EXPORT void* TPlayerCreate(int kind) {
  player_hook.store(true, std::memory_order_release);
  status_write(-1, false, 0);
  CreateFn next = next_of<CreateFn>("TPlayerCreate");
  if (next == nullptr) return nullptr;
  void* handle = next(kind);

  pthread_mutex_lock(&lock);
  player = handle;
  volume_player.store(next_of<SetFn>("TPlayerSetVolume"), std::memory_order_release);
  seek_player = next_of<SetFn>("TPlayerSeekTo");
  pause_player = next_of<HandleFn>("TPlayerPause");
  start_player = next_of<HandleFn>("TPlayerStart");
  get_position = next_of<QueryFn>("TPlayerGetCurrentPosition");
  get_duration = next_of<QueryFn>("TPlayerGetDuration");
  is_playing = next_of<HandleFn>("TPlayerIsPlaying");
  Rect r;
  if (parse_env_rect(std::getenv("VEL_MV_RECT"), &r)) layer_set_rect(r);
  set_volume(parse_env_volume(std::getenv("VEL_MV_VOLUME"), 50));
  running.store(true, std::memory_order_release);
  pthread_mutex_unlock(&lock);

  if (handle != nullptr) start_control_thread();
  return handle;
}

MV_EXPORT int TPlayerStart(void* handle) {
  SetFn vp = volume_player.load(std::memory_order_acquire);
  if (vp != nullptr) vp(handle, player_volume(current_volume.load(std::memory_order_acquire)));
  HandleFn next = next_of<HandleFn>("TPlayerStart");
  int result = next != nullptr ? next(handle) : -1;
  if (result >= 0) {
    ever_started.store(true, std::memory_order_release);
    playback_started.store(true, std::memory_order_release);
  }
  return result;
}

MV_EXPORT int TPlayerPause(void* handle) {
  HandleFn next = next_of<HandleFn>("TPlayerPause");
  int result = next != nullptr ? next(handle) : -1;
  if (result >= 0) playback_started.store(false, std::memory_order_release);
  return result;
}

MV_EXPORT int TPlayerDestroy(void* handle) {
  running.store(false, std::memory_order_release);
  stop_control_thread();
  pthread_mutex_lock(&lock);
  if (player == handle) player = nullptr;
  pthread_mutex_unlock(&lock);
  HandleFn next = next_of<HandleFn>("TPlayerDestroy");
  return next != nullptr ? next(handle) : 0;
}

}  // extern "C"
