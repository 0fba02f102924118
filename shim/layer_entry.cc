/*
 * Reads and rewrites single fields of a raw layer entry through a table of byte offsets, so one
 * patch routine serves both entry sizes. patch_entry takes the source size from the entry, has
 * `fit` compute a window, and writes it back in place.
 */
#include "layer_entry.h"

namespace vel::shim {

const LayerLayout kLayout1 = {kEntrySize1, 4, 8, 12, 16, 20, 56, 60, 140, 148, 168, 172};
const LayerLayout kLayout2 = {kEntrySize2, 4, 8, 12, 16, 20, 36, 40, 108, 116, 176, 180};

const LayerLayout* layout_for(unsigned long request) {
  if (request == kLayerRequest1) return &kLayout1;
  if (request == kLayerRequest2) return &kLayout2;
  return nullptr;
}

uint32_t entry_u32(const uint8_t* e, size_t off) {
  // Built byte by byte, so neither alignment nor host byte order matters: 80 02 00 00 reads as
  // 0x280, or 640. Widening to uint32_t first keeps the shift by 24 out of the sign bit of an int.
  return uint32_t{e[off]} | uint32_t{e[off + 1]} << 8 | uint32_t{e[off + 2]} << 16 |
         uint32_t{e[off + 3]} << 24;
}

void entry_set_u32(uint8_t* e, size_t off, uint32_t v) {
  e[off] = static_cast<uint8_t>(v);
  e[off + 1] = static_cast<uint8_t>(v >> 8);
  e[off + 2] = static_cast<uint8_t>(v >> 16);
  e[off + 3] = static_cast<uint8_t>(v >> 24);
}

void entry_source_size(const LayerLayout& l, const uint8_t* e, int64_t* w, int64_t* h) {
  // Read as signed so that a negative crop fails the test below and the buffer size is used.
  int32_t crop_w = static_cast<int32_t>(entry_u32(e, l.crop_w));
  int32_t crop_h = static_cast<int32_t>(entry_u32(e, l.crop_h));
  if (crop_w > 0 && crop_h > 0) {
    *w = crop_w;
    *h = crop_h;
  } else {
    *w = entry_u32(e, l.buf_w);
    *h = entry_u32(e, l.buf_h);
  }
}

PatchResult patch_entry(const LayerLayout& l, uint8_t* e, const Rect& target, bool hidden) {
  PatchResult r;
  entry_source_size(l, e, &r.src_w, &r.src_h);
  Window win;
  if (fit(r.src_w, r.src_h, target, &win)) {
    r.fitted = true;
    entry_set_u32(e, l.win_x, static_cast<uint32_t>(win.x));
    entry_set_u32(e, l.win_y, static_cast<uint32_t>(win.y));
    entry_set_u32(e, l.win_w, win.w);
    entry_set_u32(e, l.win_h, win.h);
  }
  // Applied even when no window could be fitted.
  e[l.z_order] = 15;
  // Only ever clears the byte, so showing the layer again takes an entry whose enable byte is
  // still set.
  if (hidden) e[l.enable] = 0;
  return r;
}

}  // namespace vel::shim
