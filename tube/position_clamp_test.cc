/*
 * Checks clamp_position by table: finite targets are cut to the source, non-finite ones give no
 * position whatever the duration.
 */
#include "position_clamp.h"

#include <gtest/gtest.h>

#include <limits>

namespace tube {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// In the short-source row the first cut gives 0.5 - 1 = -0.5, which the floor then lifts to 0;
// this needs the floor to come last.
TEST(PositionClamp, CutsToTheLastSecondThenToZero) {
  struct Case {
    double t, duration, want;
  } cases[] = {
      // known duration
      {12.5, 30, 12.5},
      {29.5, 30, 29},
      {99, 30, 29},
      {-3, 30, 0},
      {0.4, 0.5, 0},  // shorter than a second
      // unknown duration: only the floor
      {1e12, 0, 1e12},
      {-1, 0, 0},
      // a duration that is no number
      {5, kNan, 5},
      {5, kInf, 5},
  };
  for (const auto& c : cases) {
    std::optional<double> got = clamp_position(c.t, c.duration);
    // Stops the test here, since the next line dereferences the optional.
    ASSERT_TRUE(got.has_value()) << c.t << " in " << c.duration;
    EXPECT_EQ(*got, c.want) << c.t << " in " << c.duration;
  }
}

TEST(PositionClamp, NonFiniteTargetsAreNoPosition) {
  // Infinity must not be cut to 29 even when the duration is known.
  for (double duration : {30.0, 0.0}) {
    for (double t : {kInf, -kInf, kNan}) {
      EXPECT_FALSE(clamp_position(t, duration).has_value()) << t << " in " << duration;
    }
  }
}

}  // namespace
}  // namespace tube
