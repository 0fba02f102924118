/*
 * Turns a control line into typed fields, then weighs it against what earlier lines left in
 * ControlMemory to decide what takes effect. Repeated or foreign lines are refused before the
 * memory is touched, so they change nothing. The environment readers share the same number and
 * rectangle rules.
 */
#include "control_line.h"

#include <cstring>

#include "numbers.h"

namespace vel::shim {

bool parse_control_line(const char* text, ControlLine* out) {
  const char* p = text;
  ControlLine l;
  if (!read_u64(&p, &l.sequence)) return false;
  if (!read_word(&p, l.word, sizeof l.word)) return false;
  // The array follows the field order of the line. `out` is written only once the last field has
  // parsed, so a failed line leaves it as it was.
  int32_t* fields[] = {&l.paused, &l.volume, &l.x, &l.y, &l.w, &l.h, &l.seek_id, &l.seek_ms, &l.hidden};
  for (int32_t* f : fields) {
    if (!read_i32(&p, f)) return false;
  }
  *out = l;
  return true;
}

ControlPlan plan_control(const char* text, ControlMemory* mem) {
  ControlPlan plan;
  ControlLine l;
  if (!parse_control_line(text, &l)) return plan;
  if (l.sequence == mem->sequence || std::strcmp(l.word, "state") != 0) return plan;
  plan.apply = true;
  plan.rect_valid = accept_rect(l.x, l.y, l.w, l.h, &plan.target);
  plan.hidden = l.hidden != 0;
  plan.volume = l.volume;
  // The cast turns -1 into 4294967295, so one comparison refuses negative and too large positions.
  // The id is remembered only with an accepted position, so the same id can still seek later.
  if (l.seek_id != mem->seek_id && static_cast<uint32_t>(l.seek_ms) <= kMaxSeekMs) {
    mem->seek_id = l.seek_id;
    plan.seek = true;
    plan.seek_ms = l.seek_ms;
  }
  if (l.paused != mem->paused) {
    mem->paused = l.paused;
    plan.pause = l.paused != 0 ? PauseAction::pause : PauseAction::resume;
  }
  mem->sequence = l.sequence;
  return plan;
}

bool parse_env_rect(const char* text, Rect* out) {
  if (text == nullptr) return false;
  const char* p = text;
  int32_t v[4];
  for (int32_t& f : v) {
    if (!read_i32(&p, &f)) return false;
  }
  return accept_rect(v[0], v[1], v[2], v[3], out);
}

int32_t parse_env_volume(const char* text, int32_t fallback) {
  if (text == nullptr) return fallback;
  const char* p = text;
  int32_t v = 0;
  if (!read_i32(&p, &v)) return fallback;
  return v;
}

int32_t clamp_volume(int32_t v) { return v < 0 ? 0 : v > 100 ? 100 : v; }

// Adding 50 rounds to the nearest step: 55 gives 2250 / 100 = 22, and 1 gives 90 / 100 = 0.
int32_t player_volume(int32_t clamped) { return (clamped * 40 + 50) / 100; }

}  // namespace vel::shim
