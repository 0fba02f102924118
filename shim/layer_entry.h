// The display driver's layer config entry, as the player passes it with requests 0x47 (184-byte
// entries) and 0x49 (192-byte entries). Only the fields the shim reads or writes are described;
// every access goes through these helpers, little-endian, at the offsets of the entry's layout, so
// the rest of the entry is carried through byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "placement.h"

namespace vel::shim {

constexpr unsigned long kLayerRequest1 = 0x47;
constexpr unsigned long kLayerRequest2 = 0x49;
constexpr size_t kEntrySize1 = 184;
constexpr size_t kEntrySize2 = 192;
constexpr size_t kMaxEntryWalk = 16;

struct LayerLayout {
  size_t size;
  size_t z_order;       // u8
  size_t win_x, win_y;  // s32
  size_t win_w, win_h;  // u32
  size_t buf_w, buf_h;  // u32, plane 0
  size_t crop_w, crop_h;  // s32: upper word (integer part) of a 32.32 fixed-point value
  size_t enable;        // u8
  size_t channel;       // u32
};

extern const LayerLayout kLayout1;  // request 0x47
extern const LayerLayout kLayout2;  // request 0x49

// The layout of a request, or null for any other request.
const LayerLayout* layout_for(unsigned long request);

uint32_t entry_u32(const uint8_t* e, size_t off);
void entry_set_u32(uint8_t* e, size_t off, uint32_t v);

// The picture's size as the entry gives it: the crop's integer parts when both are positive, else
// the plane-0 buffer size.
void entry_source_size(const LayerLayout& l, const uint8_t* e, int64_t* w, int64_t* h);

struct PatchResult {
  bool fitted = false;  // the window was replaced; src_w, src_h are the fitted source size
  int64_t src_w = 0, src_h = 0;
};

// Moves one entry into `target`: fits the source size into its window (when that size is usable),
// raises it to z-order 15 and, when `hidden`, disables it.
PatchResult patch_entry(const LayerLayout& l, uint8_t* e, const Rect& target, bool hidden);
inline PatchResult patch1(uint8_t* e, const Rect& target, bool hidden) { return patch_entry(kLayout1, e, target, hidden); }
inline PatchResult patch2(uint8_t* e, const Rect& target, bool hidden) { return patch_entry(kLayout2, e, target, hidden); }

}  // namespace vel::shim
