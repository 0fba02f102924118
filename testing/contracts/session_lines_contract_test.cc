// The two lines a stock-player session runs on: the control line the worker writes and the player
// shim reads, and the status line the shim writes and the worker reads.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "shim/control_line.h"
#include "shim/status_line.h"
#include "worker/session/control_line.h"
#include "worker/session/player_status.h"

namespace {

// Every field the worker writes reaches the shim's parser unchanged, at the ends of what the shim
// accepts.
TEST(SessionLinesContract, TheShimParsesEveryControlLineTheWorkerWrites) {
  const mvw::ControlState states[] = {
      {},
      {1, true, 100, 64, 80, 896, 504, 1, 12'345, 1},
      {UINT64_MAX, false, 0, 0, 0, 1024, 768, INT32_MAX, 86'400'000, 0},
      {42, true, INT32_MIN, INT32_MIN, -1, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX},
  };
  for (const mvw::ControlState& s : states) {
    const std::string line = mvw::formatControlLine(s);
    vel::shim::ControlLine got;
    ASSERT_TRUE(vel::shim::parse_control_line(line.c_str(), &got)) << line;
    EXPECT_EQ(got.sequence, s.sequence) << line;
    EXPECT_STREQ(got.word, "state") << line;
    EXPECT_EQ(got.paused, s.paused ? 1 : 0) << line;
    EXPECT_EQ(got.volume, s.volume) << line;
    EXPECT_EQ(got.x, s.x) << line;
    EXPECT_EQ(got.y, s.y) << line;
    EXPECT_EQ(got.w, s.w) << line;
    EXPECT_EQ(got.h, s.h) << line;
    EXPECT_EQ(got.seek_id, s.seekSeq) << line;
    EXPECT_EQ(got.seek_ms, s.seekMS) << line;
    EXPECT_EQ(got.hidden, s.hidden) << line;
  }
}

// A session as the worker steers it, line by line: each new line takes effect once, a seek once per
// seek, a pause and a resume on their edges.
TEST(SessionLinesContract, WorkerSteeringTakesEffectInTheShim) {
  vel::shim::ControlMemory memory;
  mvw::ControlState s;
  s.volume = 80;
  s.x = 64, s.y = 80, s.w = 896, s.h = 504;
  auto next = [&] {
    ++s.sequence;
    return vel::shim::plan_control(mvw::formatControlLine(s).c_str(), &memory);
  };

  vel::shim::ControlPlan plan = next();
  EXPECT_TRUE(plan.apply);
  EXPECT_TRUE(plan.rect_valid);
  EXPECT_EQ(plan.target.w, 896);
  EXPECT_EQ(plan.volume, 80);
  EXPECT_FALSE(plan.seek);
  EXPECT_EQ(plan.pause, vel::shim::PauseAction::none);

  // The same line read again (the file is polled) changes nothing.
  EXPECT_FALSE(vel::shim::plan_control(mvw::formatControlLine(s).c_str(), &memory).apply);

  ++s.seekSeq;
  s.seekMS = 30'000;
  plan = next();
  EXPECT_TRUE(plan.seek);
  EXPECT_EQ(plan.seek_ms, 30'000);

  s.paused = true;
  plan = next();
  EXPECT_FALSE(plan.seek);  // the seek was done by the line before
  EXPECT_EQ(plan.pause, vel::shim::PauseAction::pause);

  s.paused = false;
  s.hidden = 1;
  plan = next();
  EXPECT_EQ(plan.pause, vel::shim::PauseAction::resume);
  EXPECT_TRUE(plan.hidden);

  // A host value past 32 bits (a seek far beyond any video) is read as the line's other values are:
  // the shim passes over a seek past a day, as it does over one within 32 bits, and the session's
  // later steering still takes effect.
  ++s.seekSeq;
  s.seekMS = 5'000'000'000;
  s.volume = 60;
  plan = next();
  EXPECT_TRUE(plan.apply);
  EXPECT_FALSE(plan.seek);
  EXPECT_EQ(plan.volume, 60);
  s.paused = true;
  plan = next();
  EXPECT_TRUE(plan.apply);
  EXPECT_EQ(plan.pause, vel::shim::PauseAction::pause);
}

// Every value the shim writes reaches the worker's readers unchanged.
TEST(SessionLinesContract, TheWorkerReadsEveryStatusLineTheShimWrites) {
  std::vector<vel::shim::StatusValues> table;
  table.push_back({});
  vel::shim::StatusValues playing;
  playing.player_hook = playing.started = playing.playing = playing.pcm_written = playing.frame_seen = true;
  playing.position_ms = 61'234;
  playing.duration_ms = 215'000;
  playing.width = 1280;
  playing.height = 720;
  table.push_back(playing);
  vel::shim::StatusValues extremes;
  extremes.position_ms = INT32_MIN;
  extremes.duration_ms = INT32_MAX;
  extremes.pcm_error = -32;
  extremes.width = INT32_MAX;
  extremes.height = INT32_MIN;
  table.push_back(extremes);

  for (const vel::shim::StatusValues& v : table) {
    char buf[256];
    const size_t n = vel::shim::format_status(v, buf, sizeof buf);
    ASSERT_GT(n, 0u);
    const std::string line(buf, n);
    const std::optional<mvw::Object> status = mvw::decodeStatus(line);
    ASSERT_TRUE(status.has_value()) << line;
    EXPECT_EQ(mvw::statusFlag(*status, "player_hook"), v.player_hook) << line;
    EXPECT_EQ(mvw::statusFlag(*status, "started"), v.started) << line;
    EXPECT_EQ(mvw::statusNumber(*status, "position_ms"), v.position_ms) << line;
    EXPECT_EQ(mvw::statusNumber(*status, "duration_ms"), v.duration_ms) << line;
    EXPECT_EQ(mvw::statusFlag(*status, "playing"), v.playing) << line;
    EXPECT_EQ(mvw::statusNumber(*status, "pcm_error"), v.pcm_error) << line;
    EXPECT_EQ(mvw::statusFlag(*status, "pcm_written"), v.pcm_written) << line;
    EXPECT_EQ(mvw::statusFlag(*status, "frame_seen"), v.frame_seen) << line;
    EXPECT_EQ(mvw::statusNumber(*status, "width"), v.width) << line;
    EXPECT_EQ(mvw::statusNumber(*status, "height"), v.height) << line;
    EXPECT_EQ(mvw::statusText(*status, "started"), v.started ? "true" : "false") << line;
    EXPECT_EQ(status->size(), 10u) << line;
  }
}

}  // namespace
