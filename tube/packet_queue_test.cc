#include "packet_queue.h"

#include <gtest/gtest.h>

namespace tube {
namespace {

AVPacket* make_packet(int size, bool key = false) {
  AVPacket* p = av_packet_alloc();
  av_new_packet(p, size);
  if (key) p->flags |= AV_PKT_FLAG_KEY;
  return p;
}

struct Queues : ::testing::Test {
  PacketQueue hist, q;
  void SetUp() override {
    ASSERT_TRUE(q_alloc(hist));
    ASSERT_TRUE(q_alloc(q));
  }
  void TearDown() override {
    q_free(hist);
    q_free(q);
  }
};

TEST_F(Queues, FilingTracksBytesHighestAndDropsWhenFull) {
  EXPECT_EQ(q.highest, -1e9);
  q_put(q, make_packet(100), 7, 2.0);
  q_put(q, make_packet(50), 7, 1.0);
  EXPECT_EQ(q.count, 2);
  EXPECT_EQ(q.bytes, 150);
  EXPECT_EQ(q.highest, 2.0);
  for (int i = 2; i < kQueueCapacity; i++) q_put(q, make_packet(1), 7, 3.0);
  EXPECT_FALSE(q_put(q, make_packet(1), 7, 4.0));
  EXPECT_EQ(q.count, kQueueCapacity);
  EXPECT_EQ(q.highest, 3.0);
  q.end = true;
  q_flush(q);
  EXPECT_EQ(q.count, 0);
  EXPECT_EQ(q.bytes, 0);
  EXPECT_EQ(q.highest, -1e9);
  EXPECT_FALSE(q.end);
}

TEST_F(Queues, PopWrapsAroundTheRing) {
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 3000; i++) q_put(q, make_packet(1), 1, i);
    for (int i = 0; i < 3000; i++) {
      PacketEntry e;
      ASSERT_TRUE(q_pop(q, e));
      EXPECT_EQ(e.time, i);
      av_packet_free(&e.packet);
    }
  }
  PacketEntry e;
  EXPECT_FALSE(q_pop(q, e));
}

TEST_F(Queues, HistoryEvictsBySpanBytesAndCount) {
  // Span: more than 12 s between the newest and the oldest goes.
  for (int i = 0; i <= 20; i++) hist_push(hist, make_packet(10), i);
  EXPECT_EQ(q_at(hist, 0).time, 8.0);
  EXPECT_EQ(q_at(hist, 0).serial, 0);
  // Packets without a time never count for the span.
  hist_push(hist, make_packet(10), -1);
  EXPECT_EQ(q_at(hist, 0).time, 8.0);
  q_flush(hist);
  // A time that jumps back by more than 12 s is as far apart as one that jumps ahead.
  hist_push(hist, make_packet(10), 20);
  hist_push(hist, make_packet(10), 9);
  EXPECT_EQ(hist.count, 2);
  hist_push(hist, make_packet(10), 5);
  EXPECT_EQ(hist.count, 2);
  EXPECT_EQ(q_at(hist, 0).time, 9.0);
  q_flush(hist);
  // Bytes: above 8 MiB the oldest go before the new one is added.
  for (int i = 0; i < 10; i++) hist_push(hist, make_packet(1024 * 1024), 0.1 * i);
  EXPECT_EQ(hist.count, 9);
  EXPECT_EQ(hist.bytes, 9 * 1024 * 1024);
  q_flush(hist);
  // Count: the ring never overflows.
  for (int i = 0; i < kQueueCapacity + 10; i++) hist_push(hist, make_packet(1), 0.001 * i);
  EXPECT_EQ(hist.count, kQueueCapacity);
  // Without entries the packet is freed (ASan would report a leak otherwise).
  PacketQueue none;
  hist_push(none, make_packet(10), 1);
  EXPECT_EQ(none.count, 0);
}

TEST_F(Queues, SplitMovesHistoryAndQueueAtIndexUnderNewSerial) {
  for (int i = 0; i < 4; i++) hist_push(hist, make_packet(10 + i), i);
  for (int i = 4; i < 7; i++) q_put(q, make_packet(10 + i), 3, i);
  q.end = true;
  EXPECT_EQ(c_at(hist, q, 2).time, 2);
  EXPECT_EQ(c_at(hist, q, 5).time, 5);
  ASSERT_TRUE(split_locked(hist, q, 2, 9));
  ASSERT_EQ(hist.count, 2);
  ASSERT_EQ(q.count, 5);
  EXPECT_EQ(hist.bytes, 10 + 11);
  EXPECT_EQ(q.bytes, 12 + 13 + 14 + 15 + 16);
  EXPECT_EQ(hist.highest, 1);
  EXPECT_EQ(q.highest, 6);
  EXPECT_TRUE(q.end);
  EXPECT_FALSE(hist.end);
  for (int i = 0; i < 7; i++) {
    EXPECT_EQ(c_at(hist, q, i).time, i);
    EXPECT_EQ(c_at(hist, q, i).serial, 9);
  }
  // Splitting at 0 empties the history; at the end empties the queue.
  ASSERT_TRUE(split_locked(hist, q, 0, 10));
  EXPECT_EQ(hist.count, 0);
  EXPECT_EQ(q.count, 7);
  ASSERT_TRUE(split_locked(hist, q, 7, 11));
  EXPECT_EQ(hist.count, 7);
  EXPECT_EQ(q.count, 0);
  EXPECT_EQ(q.highest, -1e9);
}

}  // namespace
}  // namespace tube
