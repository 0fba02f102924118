/*
 * Runs tables of rectangles and picture sizes through accept_rect and fit and compares exact pixel
 * values. Outputs hold marker values before the refused cases, which shows whether a refusal
 * writes to them.
 */
#include "placement.h"

#include <gtest/gtest.h>

namespace vel::shim {
namespace {

TEST(AcceptRect, RuleAndRoundingToEven) {
  struct Case {
    int32_t x, y, w, h;
    bool ok;
    Rect want;
  };
  // {1, 0, 1024, 768} is refused although x would round down to 0: the bounds are checked on the
  // raw values, and 1 + 1024 is past 1024.
  const Case cases[] = {
      {63, 81, 897, 505, true, {62, 80, 896, 504}},
      {0, 0, 1024, 768, true, {0, 0, 1024, 768}},
      {0, 0, 32, 32, true, {0, 0, 32, 32}},
      {0, 0, 31, 100, false, {}},
      {0, 0, 100, 31, false, {}},
      {-1, 0, 100, 100, false, {}},
      {0, -2, 100, 100, false, {}},
      {1, 0, 1024, 768, false, {}},
      {0, 1, 1024, 768, false, {}},
      // x + w wraps in 32 bits; it must still be refused.
      {2147483600, 0, 100, 100, false, {}},
      {0, 2147483600, 100, 100, false, {}},
      {0, 0, INT32_MAX, 100, false, {}},
  };
  for (const Case& c : cases) {
    Rect r{1, 1, 1, 1};
    EXPECT_EQ(accept_rect(c.x, c.y, c.w, c.h, &r), c.ok) << c.x << " " << c.y << " " << c.w << " " << c.h;
    if (c.ok) {
      EXPECT_EQ(r.x, c.want.x);
      EXPECT_EQ(r.y, c.want.y);
      EXPECT_EQ(r.w, c.want.w);
      EXPECT_EQ(r.h, c.want.h);
    } else {
      EXPECT_EQ(r.x, 1) << "a refused rectangle leaves the old one";
    }
  }
}

TEST(Fit, CentresAndKeepsAspect) {
  const Rect initial;  // 64, 80, 896, 504
  struct Case {
    int64_t w, h;
    Rect target;
    Window want;
  };
  // The 1920x817 row shows the rounding: 817 * 896 / 1920 is 381, cut to 380, and half of the 124
  // spare rows puts y at 80 + 62 = 142. The 8192x1 row scales to a height of 0, which still
  // returns true and is centred at 384.
  const Case cases[] = {
      {1920, 1080, initial, {64, 80, 896, 504}},
      {640, 480, initial, {176, 80, 672, 504}},
      {1920, 817, initial, {64, 142, 896, 380}},
      {1920, 1080, {0, 0, 100, 100}, {0, 22, 100, 56}},
      {1080, 1920, {0, 0, 1024, 768}, {296, 0, 432, 768}},
      {8192, 1, {0, 0, 1024, 768}, {0, 384, 1024, 0}},
  };
  for (const Case& c : cases) {
    Window win;
    ASSERT_TRUE(fit(c.w, c.h, c.target, &win)) << c.w << "x" << c.h;
    EXPECT_EQ(win.x, c.want.x) << c.w << "x" << c.h;
    EXPECT_EQ(win.y, c.want.y) << c.w << "x" << c.h;
    EXPECT_EQ(win.w, static_cast<uint32_t>(c.want.w)) << c.w << "x" << c.h;
    EXPECT_EQ(win.h, static_cast<uint32_t>(c.want.h)) << c.w << "x" << c.h;
  }
}

TEST(Fit, CutsATargetThatPassesThePanelEdge) {
  Window win;
  ASSERT_TRUE(fit(1600, 1200, Rect{824, 568, 400, 400}, &win));
  // 200 x 200 remain; 4:3 gives 200 x 150.
  EXPECT_EQ(win.x, 824);
  // Centring uses the 200 rows left after the cut, not the 400 asked for: (200 - 150) / 2 = 25.
  EXPECT_EQ(win.y, 568 + 25);
  EXPECT_EQ(win.w, 200u);
  EXPECT_EQ(win.h, 150u);
}

TEST(Fit, RefusesSizesOutside1To8192) {
  // Each pair has just one side out of range, so it takes both the width and the height check to
  // refuse them all.
  const int64_t bad[][2] = {{0, 1080}, {1920, 0}, {8193, 1080}, {1920, 8193}, {-1, 10}, {4294967295, 10}};
  for (const auto& s : bad) {
    Window win{7, 7, 7, 7};
    EXPECT_FALSE(fit(s[0], s[1], Rect{}, &win));
    EXPECT_EQ(win.x, 7);
    EXPECT_EQ(win.w, 7u);
  }
}

}  // namespace
}  // namespace vel::shim
