// The control file as the preload library's control thread reads it, line after line with its
// memory carried over, and the environment it starts from. The file is written by the worker, but
// anything running as the same user can write it too.
#include <string>

#include "control_line.h"
#include "fuzz_check.h"
#include "placement.h"

namespace {

void check_rect(const vel::shim::Rect& r) {
  FUZZ_CHECK(r.x >= 0 && r.y >= 0 && r.w > 31 && r.h > 31);
  FUZZ_CHECK(r.x + r.w <= vel::shim::kPanelW && r.y + r.h <= vel::shim::kPanelH);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz_text(data, size));
  vel::shim::ControlMemory memory;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);  // a NUL ends it early, as in the file
    const uint64_t before = memory.sequence;
    const vel::shim::ControlPlan plan = vel::shim::plan_control(line.c_str(), &memory);
    if (plan.apply) {
      FUZZ_CHECK(memory.sequence != before);
      if (plan.rect_valid) check_rect(plan.target);
      if (plan.seek) FUZZ_CHECK(plan.seek_ms >= 0 && static_cast<uint32_t>(plan.seek_ms) <= vel::shim::kMaxSeekMs);
      const int32_t volume = vel::shim::player_volume(vel::shim::clamp_volume(plan.volume));
      FUZZ_CHECK(volume >= 0 && volume <= 40);
    } else {
      FUZZ_CHECK(memory.sequence == before);
    }
    vel::shim::Rect r;
    if (vel::shim::parse_env_rect(line.c_str(), &r)) check_rect(r);
    vel::shim::parse_env_volume(line.c_str(), 80);
    start = end + 1;
  }
  return 0;
}
