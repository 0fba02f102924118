/*
 * Checks the packet order and the offset shift with hand-made stamps, including ties, unset times
 * and the lowest 64-bit values.
 */
#include "packet_timing.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/avutil.h>
}

namespace remux {
namespace {

TEST(PacketTiming, VideoFirstUnlessItsDecodeTimeIsLater) {
  // 15360 video ticks and 44100 audio ticks are both one second, so a change of one tick on either
  // side decides the order.
  const AVRational ms{1, 1000};
  const AVRational video_tb{1, 15360};
  const AVRational audio_tb{1, 44100};
  EXPECT_FALSE(audio_goes_next(0, video_tb, 0, audio_tb));          // tie: video first
  EXPECT_FALSE(audio_goes_next(15360, video_tb, 44100, audio_tb));  // both at 1 s
  EXPECT_TRUE(audio_goes_next(15360, video_tb, 44099, audio_tb));   // audio just earlier
  EXPECT_FALSE(audio_goes_next(15359, video_tb, 44100, audio_tb));  // video just earlier
  EXPECT_TRUE(audio_goes_next(1, ms, -1, ms));                      // negative times compare too
}

// The packet carries no data buffer, so the tests have nothing to release.
AVPacket make_packet(int64_t pts, int64_t dts) {
  AVPacket p{};
  p.pts = pts;
  p.dts = dts;
  return p;
}

TEST(PacketTiming, ShiftTakesTheOffsetOffInTheStreamTimeBase) {
  AVPacket p = make_packet(900'000, 897'000);
  shift_packet_times(&p, 10'000, AVRational{1, 90'000});
  EXPECT_EQ(p.pts, 0);
  EXPECT_EQ(p.dts, -3'000);  // before the start point: negative, left to the muxer

  AVPacket unset = make_packet(AV_NOPTS_VALUE, 441'000);
  shift_packet_times(&unset, 10'000, AVRational{1, 44'100});
  EXPECT_EQ(unset.pts, AV_NOPTS_VALUE);
  EXPECT_EQ(unset.dts, 0);

  AVPacket untouched = make_packet(5, 5);
  shift_packet_times(&untouched, 0, AVRational{1, 1000});
  EXPECT_EQ(untouched.pts, 5);
}

TEST(PacketTiming, ShiftNeverOverflowsOrInventsAMissingTime) {
  // One tick off INT64_MIN + 1 gives exactly AV_NOPTS_VALUE without overflowing, so only the check
  // on the result catches it. The decode time reaches INT64_MIN + 1 by plain subtraction.
  AVPacket p = make_packet(INT64_MIN + 1, INT64_MIN + 2);
  shift_packet_times(&p, 1, AVRational{1, 1000});
  EXPECT_EQ(p.pts, INT64_MIN + 1);
  EXPECT_EQ(p.dts, INT64_MIN + 1);
  EXPECT_NE(p.dts, AV_NOPTS_VALUE);
}

}  // namespace
}  // namespace remux
