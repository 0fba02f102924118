// The worker's control line ("<seq> state <paused> <volume> <x> <y> <w> <h> <seek id> <seek ms>
// <hidden>") and what one control pass does with it. `plan_control` holds all the rules about
// which parts of a line take effect (sequence numbers, the rectangle rule, the seek range, pause
// edges), so the pass itself only carries the plan out against the player.
#pragma once

#include <cstdint>

#include "placement.h"

namespace vel::shim {

struct ControlLine {
  uint64_t sequence = 0;
  char word[20] = {};
  int32_t paused = 0, volume = 0, x = 0, y = 0, w = 0, h = 0;
  int32_t seek_id = 0, seek_ms = 0, hidden = 0;
};

// True when all eleven fields are there and every number fits its type.
bool parse_control_line(const char* text, ControlLine* out);

// What the shim remembers between passes; all start at 0.
struct ControlMemory {
  uint64_t sequence = 0;
  int32_t seek_id = 0;
  int32_t paused = 0;
};

enum class PauseAction { none, pause, resume };

struct ControlPlan {
  bool apply = false;      // a new line: everything below is meaningful
  bool rect_valid = false; // `target` replaces the current rectangle
  Rect target;
  bool hidden = false;
  int32_t volume = 0;      // passed to set_volume, which clamps
  bool seek = false;
  int32_t seek_ms = 0;
  PauseAction pause = PauseAction::none;
};

constexpr uint32_t kMaxSeekMs = 86400000;

// Decides what the line `text` does and updates `mem` (the sequence, seek id and pause state are
// remembered as soon as the line is accepted, whether or not a player is there to act on them).
ControlPlan plan_control(const char* text, ControlMemory* mem);

// VEL_MV_RECT ("x y w h"): true and the accepted rectangle when it is valid.
bool parse_env_rect(const char* text, Rect* out);

// VEL_MV_VOLUME: the base-10 value; unset, empty or not a 32-bit number gives `fallback`.
int32_t parse_env_volume(const char* text, int32_t fallback);

// The player's volume scale (0..40) for a host volume clamped to 0..100.
int32_t clamp_volume(int32_t v);
int32_t player_volume(int32_t clamped);

}  // namespace vel::shim
