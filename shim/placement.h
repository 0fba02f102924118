// Where the picture goes on the 1024x768 panel: the rule that accepts a target rectangle from the
// worker, and `fit`, which fits a picture of a given size into that rectangle keeping its aspect
// ratio. Pure functions, so the rules can be checked without a player.
#pragma once

#include <cstdint>

namespace vel::shim {

constexpr int32_t kPanelW = 1024;
constexpr int32_t kPanelH = 768;

struct Rect {
  int32_t x = 64, y = 80, w = 896, h = 504;
};

// Accepts x >= 0, y >= 0, w > 31, h > 31 and a rectangle inside the panel, each value then rounded
// down to even. The sums are taken in 64 bits, so huge values are refused rather than wrapped.
bool accept_rect(int32_t x, int32_t y, int32_t w, int32_t h, Rect* out);

// Window placement of a picture; x, y are signed and width, height unsigned as in a layer entry.
struct Window {
  int32_t x = 0, y = 0;
  uint32_t w = 0, h = 0;
};

// Fits a source picture of w x h into `target` (cut to the panel where it passes an edge), centred,
// with even width and height. Sizes outside 1..8192 are not fitted: returns false and leaves *out.
bool fit(int64_t w, int64_t h, const Rect& target, Window* out);

}  // namespace vel::shim
