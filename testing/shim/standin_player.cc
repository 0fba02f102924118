// Stand-in for the device's player library: the nine TPlayer calls over a wall-clock position that
// advances while the player is started. Knobs (environment, read at create):
//   VEL_STANDIN_CREATE_NULL=1   TPlayerCreate returns null
//   VEL_STANDIN_START_FAIL=1    TPlayerStart returns -1
//   VEL_STANDIN_START_FAILS_FIRST=N   only the first N calls of TPlayerStart return -1
//   VEL_STANDIN_NO_POSITION=1   TPlayerGetCurrentPosition returns -1 (no native clock)
//   VEL_STANDIN_STALL_AFTER_MS=N  the position stops at N ms while the player still says it plays
//   VEL_STANDIN_DURATION_MS=N   media length (default 30000); VEL_STANDIN_NO_DURATION=1 fails the call
// Every call is traced as "<call> <args> -> <result>".
#include <pthread.h>

#include <cstdlib>

#include "standin_api.h"
#include "standin_trace.h"

using vel::standin::knob;
using vel::standin::now_ms;
using vel::standin::trace;

namespace {

struct player {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  bool start_fail = false;
  long long fails_left = 0;     // guarded by mu
  bool no_position = false, no_duration = false;
  long long duration_ms = 30000;
  long long stall_ms = -1;      // position limit while still "playing"; -1: none
  bool started = false;         // guarded by mu
  long long base_ms = 0;        // position when last started, paused or sought
  long long since_ms = 0;       // monotonic time of that moment
  int volume = -1;
};

// Caller holds p->mu.
long long position(player* p) {
  long long pos = p->base_ms + (p->started ? now_ms() - p->since_ms : 0);
  if (p->stall_ms >= 0 && pos > p->stall_ms) pos = p->stall_ms;
  return pos < p->duration_ms ? pos : p->duration_ms;
}

player* player_of(void* h) { return static_cast<player*>(h); }

}  // namespace

extern "C" {

void* TPlayerCreate(int kind) {
  if (knob("VEL_STANDIN_CREATE_NULL", 0) != 0) {
    trace("TPlayerCreate %d -> null", kind);
    return nullptr;
  }
  player* p = new player;
  p->start_fail = knob("VEL_STANDIN_START_FAIL", 0) != 0;
  p->fails_left = knob("VEL_STANDIN_START_FAILS_FIRST", 0);
  p->no_position = knob("VEL_STANDIN_NO_POSITION", 0) != 0;
  p->no_duration = knob("VEL_STANDIN_NO_DURATION", 0) != 0;
  p->duration_ms = knob("VEL_STANDIN_DURATION_MS", 30000);
  p->stall_ms = knob("VEL_STANDIN_STALL_AFTER_MS", -1);
  if (p->duration_ms < 0) p->duration_ms = 0;
  trace("TPlayerCreate %d -> ok", kind);
  return p;
}

int TPlayerStart(void* h) {
  player* p = player_of(h);
  pthread_mutex_lock(&p->mu);
  int r = 0;
  if (p->start_fail || p->fails_left > 0) {
    r = -1;
    if (p->fails_left > 0) --p->fails_left;
  } else if (!p->started) {
    p->started = true;
    p->since_ms = now_ms();
  }
  pthread_mutex_unlock(&p->mu);
  trace("TPlayerStart -> %d", r);
  return r;
}

int TPlayerPause(void* h) {
  player* p = player_of(h);
  pthread_mutex_lock(&p->mu);
  p->base_ms = position(p);
  p->since_ms = now_ms();
  p->started = false;
  pthread_mutex_unlock(&p->mu);
  trace("TPlayerPause -> 0");
  return 0;
}

int TPlayerDestroy(void* h) {
  trace("TPlayerDestroy -> 0");
  delete player_of(h);
  return 0;
}

int TPlayerGetCurrentPosition(void* h, int* ms) {
  player* p = player_of(h);
  pthread_mutex_lock(&p->mu);
  long long pos = position(p);
  pthread_mutex_unlock(&p->mu);
  if (p->no_position) {
    trace("TPlayerGetCurrentPosition -> -1");
    return -1;
  }
  *ms = static_cast<int>(pos);
  trace("TPlayerGetCurrentPosition -> 0 %lld", pos);
  return 0;
}

int TPlayerGetDuration(void* h, int* ms) {
  player* p = player_of(h);
  if (p->no_duration) {
    trace("TPlayerGetDuration -> -1");
    return -1;
  }
  *ms = static_cast<int>(p->duration_ms);
  trace("TPlayerGetDuration -> 0 %lld", p->duration_ms);
  return 0;
}

int TPlayerIsPlaying(void* h) {
  int r = standin_player_flowing(h);
  trace("TPlayerIsPlaying -> %d", r);
  return r;
}

int TPlayerSeekTo(void* h, int ms) {
  player* p = player_of(h);
  pthread_mutex_lock(&p->mu);
  long long target = ms < 0 ? 0 : ms;
  p->base_ms = target < p->duration_ms ? target : p->duration_ms;
  p->since_ms = now_ms();
  pthread_mutex_unlock(&p->mu);
  trace("TPlayerSeekTo %d -> 0", ms);
  return 0;
}

int TPlayerSetVolume(void* h, int volume) {
  player* p = player_of(h);
  pthread_mutex_lock(&p->mu);
  p->volume = volume;
  pthread_mutex_unlock(&p->mu);
  trace("TPlayerSetVolume %d -> 0", volume);
  return 0;
}

int standin_player_flowing(void* h) {
  player* p = player_of(h);
  pthread_mutex_lock(&p->mu);
  int r = p->started && position(p) < p->duration_ms ? 1 : 0;
  pthread_mutex_unlock(&p->mu);
  return r;
}

int standin_player_at_end(void* h) {
  player* p = player_of(h);
  pthread_mutex_lock(&p->mu);
  int r = position(p) >= p->duration_ms ? 1 : 0;
  pthread_mutex_unlock(&p->mu);
  return r;
}

}  // extern "C"
