#include "buffer_seek.h"

#include <gtest/gtest.h>

namespace tube {
namespace {

// Video: 30 fps-ish entries every 0.5 s with a keyframe every 2 s, from 0 to `until`; audio every
// 0.1 s. `split` of them sit in the histories, the rest in the queues.
struct Memory : ::testing::Test {
  PacketQueue vh, vq, ah, aq;
  void SetUp() override {
    for (auto* q : {&vh, &vq, &ah, &aq}) ASSERT_TRUE(q_alloc(*q));
  }
  void TearDown() override {
    for (auto* q : {&vh, &vq, &ah, &aq}) q_free(*q);
  }
  void fill(double until, double split) {
    for (double t = 0; t <= until + 1e-9; t += 0.5) {
      AVPacket* p = av_packet_alloc();
      if (static_cast<int>(t * 2) % 4 == 0) p->flags |= AV_PKT_FLAG_KEY;
      if (t < split) {
        hist_push(vh, p, t);
      } else {
        q_put(vq, p, 1, t);
      }
    }
    for (int i = 0; i <= static_cast<int>(until * 10); i++) {
      double t = i / 10.0;
      if (t < split) {
        hist_push(ah, av_packet_alloc(), t);
      } else {
        q_put(aq, av_packet_alloc(), 1, t);
      }
    }
  }
};

TEST_F(Memory, BackwardSeekLandsOnTheKeyframeBeforeTheTarget) {
  fill(11, 6);
  BufferSeekPlan plan = plan_buffer_seek(vh, vq, ah, aq, 5.0, 8.0);
  ASSERT_TRUE(plan.ok);
  EXPECT_EQ(plan.landing, 4.0);
  EXPECT_EQ(c_at(vh, vq, plan.video_split).time, 4.0);
  EXPECT_DOUBLE_EQ(c_at(ah, aq, plan.audio_split).time, 4.0);
}

TEST_F(Memory, ShortForwardSeekPastTheKeyframeLandsOnTheTarget) {
  fill(11, 6);
  // Position 6.1, target 6.4: the last keyframe (6.0) is within 0.5 s of the position.
  BufferSeekPlan plan = plan_buffer_seek(vh, vq, ah, aq, 6.4, 6.1);
  ASSERT_TRUE(plan.ok);
  EXPECT_EQ(plan.landing, 6.4);
  EXPECT_EQ(c_at(vh, vq, plan.video_split).time, 6.0);
  EXPECT_NEAR(c_at(ah, aq, plan.audio_split).time, 6.4, 1e-9);
}

TEST_F(Memory, SeeksThatMustGoToTheNetwork) {
  fill(11, 6);
  struct Case {
    double t, p;
  } cases[] = {
      {10.5, 6},  // the queue does not reach a second past the target
      {20, 6},    // beyond everything
  };
  for (const auto& c : cases) EXPECT_FALSE(plan_buffer_seek(vh, vq, ah, aq, c.t, c.p).ok) << c.t;
  // No keyframe at most 8 s before the target.
  q_flush(vh);
  q_flush(vq);
  for (double t = 0; t < 12; t += 0.5) {
    AVPacket* p = av_packet_alloc();
    if (t == 0) p->flags |= AV_PKT_FLAG_KEY;
    q_put(vq, p, 1, t);
  }
  EXPECT_FALSE(plan_buffer_seek(vh, vq, ah, aq, 9, 2).ok);
  EXPECT_TRUE(plan_buffer_seek(vh, vq, ah, aq, 7.5, 2).ok);
}

TEST_F(Memory, EndedQueuesServeSeeksNearTheirEnd) {
  fill(11, 6);
  EXPECT_FALSE(plan_buffer_seek(vh, vq, ah, aq, 10.5, 9).ok);
  vq.end = aq.end = true;
  BufferSeekPlan plan = plan_buffer_seek(vh, vq, ah, aq, 10.5, 9);
  ASSERT_TRUE(plan.ok);
  EXPECT_EQ(plan.landing, 10.0);
}

TEST_F(Memory, AudioStartingJustAfterTheLanding) {
  fill(11, 0);
  // Audio begins at 0.04: no entry at or before 0 but the first is within 0.05 s.
  q_flush(aq);
  for (int i = 0; i < 100; i++) q_put(aq, av_packet_alloc(), 1, 0.04 + i / 10.0);
  BufferSeekPlan plan = plan_buffer_seek(vh, vq, ah, aq, 0.0, 3);
  ASSERT_TRUE(plan.ok);
  EXPECT_EQ(plan.audio_split, 0);
  q_flush(aq);
  for (int i = 0; i < 100; i++) q_put(aq, av_packet_alloc(), 1, 0.2 + i / 10.0);
  EXPECT_FALSE(plan_buffer_seek(vh, vq, ah, aq, 0.0, 3).ok);
}

}  // namespace
}  // namespace tube
