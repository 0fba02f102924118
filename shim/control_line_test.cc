/*
 * Checks the control line from raw text to finished plan. The sequence, seek and pause tests hand
 * a list of steps to `run`, which keeps one ControlMemory across them, so each expected result
 * depends on the steps before it. The rectangle, hidden and volume cases need no history and get a
 * fresh memory each. The remaining tests cover volume scaling and the two environment readers.
 */
#include "control_line.h"

#include <gtest/gtest.h>

#include <vector>

#include <string>

namespace vel::shim {
namespace {

TEST(ControlLine, ParsesElevenFields) {
  ControlLine l;
  // The sequence is the largest 64-bit value, and the other numbers are mostly distinct so that a
  // swapped pair of fields would show.
  ASSERT_TRUE(parse_control_line("18446744073709551615 state 1 55 -3 4 5 6 7 8 9", &l));
  EXPECT_EQ(l.sequence, UINT64_MAX);
  EXPECT_STREQ(l.word, "state");
  EXPECT_EQ(l.paused, 1);
  EXPECT_EQ(l.volume, 55);
  EXPECT_EQ(l.x, -3);
  EXPECT_EQ(l.hidden, 9);
  // The last entry has a 25-character word, while the 20-byte buffer holds 19 and a terminator.
  // The 5000000000 entry shows that a volume too large for 32 bits fails the whole line instead of
  // being clamped.
  const char* bad[] = {
      "",
      "1 state 0 50 64 80 896 504 0 0",           // ten fields
      "1 state 0 50 64 80 896 504 0 0 x",         // not a number
      "1 state 0 50 64 80 4294967296 504 0 0 0",  // does not fit 32 bits
      "1 state 0 5000000000 64 80 896 504 0 0 0",
      "-1 state 0 50 64 80 896 504 0 0 0",
      "1 statestatestatestatestate 0 50 64 80 896 504 0 0 0",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_control_line(text, &l)) << text;
}

// Feeds lines one after the other through one memory, as the control thread does.
struct Step {
  const char* line;
  bool apply;
  bool seek;
  // Compared only when `seek` is expected; other steps put 0 here.
  int32_t seek_ms;
  PauseAction pause;
};

void run(const std::vector<Step>& steps) {
  ControlMemory mem;
  int i = 0;
  for (const Step& s : steps) {
    ControlPlan p = plan_control(s.line, &mem);
    EXPECT_EQ(p.apply, s.apply) << "step " << i << ": " << s.line;
    // A refused line returns a default plan, so its other fields carry nothing worth comparing.
    if (p.apply) {
      EXPECT_EQ(p.seek, s.seek) << "step " << i;
      if (s.seek) {
        EXPECT_EQ(p.seek_ms, s.seek_ms) << "step " << i;
      }
      EXPECT_EQ(p.pause, s.pause) << "step " << i;
    }
    ++i;
  }
}

const auto kNone = PauseAction::none;
const auto kPause = PauseAction::pause;
const auto kResume = PauseAction::resume;

// The refused third line asks for a pause and seek id 3, yet the later "2 state 1" still reports a
// pause edge, which proves that refusal left the memory alone. That line also applies although "2
// hello" came first, because a wrong word does not use up its sequence number.
TEST(PlanControl, SequenceRules) {
  run({
      {"0 state 0 50 64 80 896 504 0 0 0", false, false, 0, kNone},  // sequence 0 never applies
      {"1 state 0 50 64 80 896 504 0 0 0", true, false, 0, kNone},   // seek id 0, paused 0: nothing
      {"1 state 1 50 64 80 896 504 3 100 0", false, false, 0, kNone},  // same sequence again
      {"2 hello 1 50 64 80 896 504 0 0 0", false, false, 0, kNone},  // wrong word is not remembered
      {"2 state 1 50 64 80 896 504 0 0 0", true, false, 0, kPause},
      {"3 state 1 50 64 80 896 504 0 0 0", true, false, 0, kNone},   // still paused: no second call
      {"4 state 0 50 64 80 896 504 0 0 0", true, false, 0, kResume},
      {"1 state 1 50 64 80 896 504 0 0 0", true, false, 0, kPause},  // any different number is new
      {"1 state 1 50 64 80 896 504", false, false, 0, kNone},
  });
}

// The upper bound is inclusive: 86400000 seeks and 86400001 does not. Refusing a seek does not
// refuse the line, so those steps still apply and use up their sequence numbers.
TEST(PlanControl, SeekIdAndRange) {
  run({
      {"1 state 0 50 64 80 896 504 1 5000 0", true, true, 5000, kNone},
      {"2 state 0 50 64 80 896 504 1 9000 0", true, false, 0, kNone},  // same id: no new seek
      {"3 state 0 50 64 80 896 504 2 86400001 0", true, false, 0, kNone},  // out of range
      {"4 state 0 50 64 80 896 504 2 -1 0", true, false, 0, kNone},       // negative reads huge
      {"5 state 0 50 64 80 896 504 2 86400000 0", true, true, 86400000, kNone},  // id 2 was not kept
      {"6 state 0 50 64 80 896 504 0 0 0", true, true, 0, kNone},      // back to 0 is a change too
  });
}

TEST(PlanControl, RectangleAndHiddenAndVolume) {
  struct Case {
    const char* line;
    bool rect_valid;
    Rect want;
    bool hidden;
    int32_t volume;
  };
  // Odd values come back as the next lower even ones, as 63 81 897 505 becomes 62 80 896 504. The
  // last line is refused because 2147483600 + 100 passes the int32 maximum of 2147483647. Volumes
  // 150 and -5 come through unclamped, and a hidden field of -1 counts as hidden.
  const Case cases[] = {
      {"1 state 0 150 63 81 897 505 0 0 0", true, {62, 80, 896, 504}, false, 150},
      {"1 state 0 -5 0 0 1024 768 0 0 1", true, {0, 0, 1024, 768}, true, -5},
      {"1 state 0 50 0 0 31 100 0 0 -1", false, {}, true, 50},
      {"1 state 0 50 64 80 -896 504 0 0 0", false, {}, false, 50},
      {"1 state 0 50 2147483600 0 100 100 0 0 0", false, {}, false, 50},
  };
  for (const Case& c : cases) {
    // Each case uses sequence 1, so a shared memory would refuse every line after the first as a
    // repeat.
    ControlMemory mem;
    ControlPlan p = plan_control(c.line, &mem);
    ASSERT_TRUE(p.apply) << c.line;
    EXPECT_EQ(p.rect_valid, c.rect_valid) << c.line;
    if (c.rect_valid) {
      EXPECT_EQ(p.target.x, c.want.x);
      EXPECT_EQ(p.target.y, c.want.y);
      EXPECT_EQ(p.target.w, c.want.w);
      EXPECT_EQ(p.target.h, c.want.h);
    }
    EXPECT_EQ(p.hidden, c.hidden) << c.line;
    EXPECT_EQ(p.volume, c.volume) << c.line;
  }
}

TEST(Volume, ClampAndPlayerScale) {
  // Columns are the host volume, the clamped volume and the player's step. The INT32 extremes show
  // that clamping comes before the multiplication by 40, which would overflow on them.
  const int32_t cases[][3] = {{150, 100, 40}, {-5, 0, 0}, {50, 50, 20}, {55, 55, 22}, {1, 1, 0},
                              {INT32_MAX, 100, 40}, {INT32_MIN, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_volume(c[0]), c[1]) << c[0];
    EXPECT_EQ(player_volume(clamp_volume(c[0])), c[2]) << c[0];
  }
}

TEST(Environment, RectAndVolume) {
  Rect r;
  EXPECT_TRUE(parse_env_rect("63 81 897 505", &r));
  EXPECT_EQ(r.x, 62);
  EXPECT_EQ(r.w, 896);
  for (const char* bad : {"", "1 2 3", "0 0 31 100", "0 0 99999999999 100", "a b c d"}) {
    EXPECT_FALSE(parse_env_rect(bad, &r)) << bad;
  }
  EXPECT_FALSE(parse_env_rect(nullptr, &r));
  EXPECT_EQ(parse_env_volume(nullptr, 50), 50);
  EXPECT_EQ(parse_env_volume("75", 50), 75);
  // A leading blank is skipped, and the negative value is returned as read, since clamping is a
  // separate step.
  EXPECT_EQ(parse_env_volume(" -3", 50), -3);
  EXPECT_EQ(parse_env_volume("", 50), 50);
  EXPECT_EQ(parse_env_volume("loud", 50), 50);
  // A number too large for 32 bits gives the fallback, not the nearest value that fits.
  EXPECT_EQ(parse_env_volume("99999999999", 50), 50);
}

}  // namespace
}  // namespace vel::shim
