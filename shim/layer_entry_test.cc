/*
 * Checks the offset tables and the patching against synthetic entries of both sizes. `entry` fills
 * a buffer with a known pattern and sets the fields that matter, and `set_crop` adds a crop where
 * a test needs one. Because the pattern is known, a test can compare bytes before and after a
 * patch and catch a stray write.
 */
#include "layer_entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vel::shim {
namespace {

void set_crop(const LayerLayout& l, uint8_t* e, uint32_t w, uint32_t h) {
  // 32.32 fixed point: integer part in the upper word, a fraction below it.
  entry_set_u32(e, l.crop_w - 4, 0x80000000u);
  // The offset in the layout points at the integer half. The fraction of one half just below it
  // would show up as 0x80000000 if the wrong word were read.
  entry_set_u32(e, l.crop_w, w);
  entry_set_u32(e, l.crop_h - 4, 0x80000000u);
  entry_set_u32(e, l.crop_h, h);
}

std::vector<uint8_t> entry(const LayerLayout& l, uint32_t buf_w, uint32_t buf_h) {
  std::vector<uint8_t> e(l.size);
  // The filler is never zero, so bytes cleared by mistake stand out. The channel keeps this
  // filler, since patch_entry does not look at it.
  for (size_t i = 0; i < e.size(); ++i) e[i] = static_cast<uint8_t>(0xA0 + i % 7);
  entry_set_u32(e.data(), l.buf_w, buf_w);
  entry_set_u32(e.data(), l.buf_h, buf_h);
  // A zero crop makes the buffer size the source size unless a test sets another crop.
  set_crop(l, e.data(), 0, 0);
  entry_set_u32(e.data(), l.win_x, 0);
  entry_set_u32(e.data(), l.win_y, 0);
  entry_set_u32(e.data(), l.win_w, 1024);
  entry_set_u32(e.data(), l.win_h, 768);
  e[l.enable] = 1;
  e[l.z_order] = 0;
  return e;
}

TEST(LayerEntry, LayoutsOfBothRequests) {
  EXPECT_EQ(layout_for(0x47), &kLayout1);
  EXPECT_EQ(layout_for(0x49), &kLayout2);
  EXPECT_EQ(layout_for(0x48), nullptr);
  EXPECT_EQ(kLayout1.size, 184u);
  EXPECT_EQ(kLayout2.size, 192u);
  // Every field ends inside its entry.
  for (const LayerLayout* l : {&kLayout1, &kLayout2}) {
    for (size_t off : {l->win_x, l->win_y, l->win_w, l->win_h, l->buf_w, l->buf_h, l->crop_w, l->crop_h, l->channel}) {
      // These fields are four bytes wide, so the offset plus 4 may equal the entry size but not
      // pass it.
      EXPECT_LE(off + 4, l->size);
    }
    EXPECT_LT(l->enable, l->size);
  }
}

TEST(LayerEntry, PatchFitsRaisesAndHidesTouchingNothingElse) {
  for (const LayerLayout* l : {&kLayout1, &kLayout2}) {
    for (bool hidden : {false, true}) {
      std::vector<uint8_t> e = entry(*l, 640, 480);
      std::vector<uint8_t> before = e;
      PatchResult r = patch_entry(*l, e.data(), Rect{}, hidden);
      EXPECT_TRUE(r.fitted);
      EXPECT_EQ(r.src_w, 640);
      EXPECT_EQ(r.src_h, 480);
      EXPECT_EQ(static_cast<int32_t>(entry_u32(e.data(), l->win_x)), 176);
      EXPECT_EQ(static_cast<int32_t>(entry_u32(e.data(), l->win_y)), 80);
      // 672 by 504 keeps the 4:3 shape of the 640 by 480 source.
      EXPECT_EQ(entry_u32(e.data(), l->win_w), 672u);
      EXPECT_EQ(entry_u32(e.data(), l->win_h), 504u);
      EXPECT_EQ(e[l->z_order], 15);
      EXPECT_EQ(e[l->enable], hidden ? 0 : 1);
      for (size_t i = 0; i < e.size(); ++i) {
        // The four window fields lie side by side, bytes 8 to 23 in both layouts, so one range
        // covers them.
        bool window = i >= l->win_x && i < l->win_h + 4;
        if (window || i == l->z_order || i == l->enable) continue;
        EXPECT_EQ(e[i], before[i]) << "byte " << i << " of a " << l->size << "-byte entry";
      }
    }
  }
}

TEST(LayerEntry, CropWinsOverBufferWhenBothPositive) {
  struct Case {
    int32_t crop_w, crop_h;
    int64_t want_w, want_h;
  };
  // One unusable crop side discards both: 1920 by -1 gives 3840 by 2160, not a mix such as 1920 by
  // 2160.
  const Case cases[] = {
      {1920, 817, 1920, 817},
      {0, 817, 3840, 2160},
      {-5, 817, 3840, 2160},
      {1920, -1, 3840, 2160},
  };
  for (const LayerLayout* l : {&kLayout1, &kLayout2}) {
    for (const Case& c : cases) {
      std::vector<uint8_t> e = entry(*l, 3840, 2160);
      set_crop(*l, e.data(), static_cast<uint32_t>(c.crop_w), static_cast<uint32_t>(c.crop_h));
      int64_t w = 0, h = 0;
      entry_source_size(*l, e.data(), &w, &h);
      EXPECT_EQ(w, c.want_w);
      EXPECT_EQ(h, c.want_h);
    }
  }
}

TEST(LayerEntry, UnusableSizeKeepsWindowButStillRaisesAndHides) {
  // 0xFFFFFFFF is read as 4294967295 and not as -1, because buffer sizes are unsigned and widened
  // to 64 bits. The window must then keep the 1024 by 768 that `entry` wrote.
  for (uint32_t w : {0u, 8193u, 0xFFFFFFFFu}) {
    std::vector<uint8_t> e = entry(kLayout1, w, 1080);
    PatchResult r = patch_entry(kLayout1, e.data(), Rect{}, true);
    EXPECT_FALSE(r.fitted);
    EXPECT_EQ(entry_u32(e.data(), kLayout1.win_w), 1024u);
    EXPECT_EQ(entry_u32(e.data(), kLayout1.win_h), 768u);
    EXPECT_EQ(e[kLayout1.z_order], 15);
    EXPECT_EQ(e[kLayout1.enable], 0);
  }
}

}  // namespace
}  // namespace vel::shim
