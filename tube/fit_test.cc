#include "fit.h"

#include <gtest/gtest.h>

namespace tube {
namespace {

TEST(Fit, PicturesKeepTheirAspectInTheRectangle) {
  struct Case {
    int64_t pw, ph, W, H, w, h;
  } cases[] = {
      {1920, 1080, 1024, 576, 1024, 576},  // same aspect
      {640, 480, 1024, 576, 768, 576},     // 4:3 in 16:9: full height
      {640, 360, 1024, 768, 1024, 576},    // 16:9 in 4:3: full width
      {1024, 576, 1, 1000, 1, 0},          // too thin to show
      {1, 1, 1024, 768, 768, 768},
  };
  for (const auto& c : cases) {
    FitSize f = fit_size(c.pw, c.ph, c.W, c.H);
    EXPECT_EQ(f.w, c.w) << c.pw << "x" << c.ph << " in " << c.W << "x" << c.H;
    EXPECT_EQ(f.h, c.h) << c.pw << "x" << c.ph << " in " << c.W << "x" << c.H;
  }
}

}  // namespace
}  // namespace tube
