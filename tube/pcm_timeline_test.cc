/*
 * Pins down how buffered PCM blocks map to media times and how samples are cleaned and converted.
 * The timeline tests append blocks and consume from the head, over a small local array whose slots
 * they inspect directly. The sample test feeds clean_sample's result to analog_sample.
 */
#include "pcm_timeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tube {
namespace {

TEST(Timeline, ContinuousBlocksGrowOneSegmentGapsStartNew) {
  PcmSegment segs[4];
  Timeline tl{segs, 4};
  EXPECT_TRUE(timeline_append(tl, 1.0, 4800, 48000));
  // The first segment ends at 1.0 + 4800/48000 = 1.1, so this block is 0.5 ms off and joins it;
  // false means no new segment.
  EXPECT_FALSE(timeline_append(tl, 1.1005, 4800, 48000));  // within 2 ms of the end
  EXPECT_EQ(tl.count, 1);
  EXPECT_EQ(segs[0].frames, 9600);
  EXPECT_TRUE(timeline_append(tl, 5.0, 480, 48000));  // a seek's landing
  EXPECT_EQ(tl.count, 2);
  // Consuming moves the head's start and drops it when empty.
  EXPECT_DOUBLE_EQ(timeline_consume(tl, 4800, 48000), 1.1);
  // Emptying the segment still returns its own end, 1.2, not the next head's 5.0.
  EXPECT_DOUBLE_EQ(timeline_consume(tl, 4800, 48000), 1.2);
  EXPECT_EQ(tl.count, 1);
  EXPECT_DOUBLE_EQ(timeline_head(tl).start, 5.0);
}

TEST(Timeline, FullRingGrowsTheLastSegment) {
  PcmSegment segs[3];
  Timeline tl{segs, 3};
  for (int i = 0; i < 3; i++) EXPECT_TRUE(timeline_append(tl, i * 10.0, 100, 48000));
  // With no slot free, the block joins the last segment despite its distant time: 100 + 50 = 150
  // frames, start still 20.0.
  EXPECT_FALSE(timeline_append(tl, 99.0, 50, 48000));
  EXPECT_EQ(tl.count, 3);
  EXPECT_EQ(segs[2].frames, 150);
  EXPECT_EQ(segs[2].start, 20.0);
  // Wrapping: the ring reuses the head's slot once it is consumed.
  timeline_consume(tl, 100, 48000);
  EXPECT_TRUE(timeline_append(tl, 50.0, 10, 48000));
  EXPECT_EQ(segs[0].start, 50.0);
}

TEST(Samples, GainClippingAndConversion) {
  uint32_t invalid = 0, limited = 0;
  struct Case {
    float x, gain, out;
    int16_t analog;
    uint32_t invalid, limited;
  } cases[] = {
      {0.5f, 1, 0.5f, 16384, 0, 0},
      {1.2f, 1, 1.0f, 32767, 0, 1},
      {-1.5f, 1, -1.0f, -32768, 0, 1},
      {std::numeric_limits<float>::quiet_NaN(), 1, 0, 0, 1, 0},
      {std::numeric_limits<float>::infinity(), 0.5f, 0, 0, 1, 0},
      {0.8f, 0.5f, 0.4f, 13107, 0, 0},
      {-0.25f, 1, -0.25f, -8192, 0, 0},
  };
  for (const auto& c : cases) {
    invalid = limited = 0;
    float y = clean_sample(c.x, c.gain, invalid, limited);
    EXPECT_FLOAT_EQ(y, c.out) << c.x;
    EXPECT_EQ(analog_sample(y), c.analog) << c.x;
    EXPECT_EQ(invalid, c.invalid) << c.x;
    EXPECT_EQ(limited, c.limited) << c.x;
  }
  // Scaled by 32768 this is about 32767.67, and rounding up would leave the int16_t range.
  EXPECT_EQ(analog_sample(0.99999f), 32767);
}

}  // namespace
}  // namespace tube
