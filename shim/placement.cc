/*
 * Checks a requested rectangle against the panel, and turns a picture size and a target into a
 * window. Both functions write *out only once their checks have passed.
 */
#include "placement.h"

namespace vel::shim {

bool accept_rect(int32_t x, int32_t y, int32_t w, int32_t h, Rect* out) {
  if (x < 0 || y < 0 || w <= 31 || h <= 31) return false;
  if (int64_t{x} + w > kPanelW || int64_t{y} + h > kPanelH) return false;
  // Rounding down after the bounds check can only move edges left or up, so the result stays
  // inside the panel, and a width of 33 still leaves 32.
  out->x = x & ~1;
  out->y = y & ~1;
  out->w = w & ~1;
  out->h = h & ~1;
  return true;
}

bool fit(int64_t w, int64_t h, const Rect& target, Window* out) {
  if (w < 1 || w > 8192 || h < 1 || h > 8192) return false;
  int64_t rw = target.w;
  int64_t rh = target.h;
  if (target.x + rw > kPanelW) rw = kPanelW - int64_t{target.x};
  if (target.y + rh > kPanelH) rh = kPanelH - int64_t{target.y};
  int64_t fitted_w = rw;
  int64_t fitted_h = h * rw / w;
  // Full width is tried first: 640x480 in 896x504 would be 672 high, so the height becomes 504 and
  // the width 640 * 504 / 480 = 672.
  if (fitted_h > rh) {
    fitted_h = rh;
    fitted_w = w * rh / h;
  }
  fitted_w &= ~int64_t{1};
  fitted_h &= ~int64_t{1};
  out->x = static_cast<int32_t>(target.x + (rw - fitted_w) / 2);
  out->y = static_cast<int32_t>(target.y + (rh - fitted_h) / 2);
  out->w = static_cast<uint32_t>(fitted_w);
  out->h = static_cast<uint32_t>(fitted_h);
  return true;
}

}  // namespace vel::shim
