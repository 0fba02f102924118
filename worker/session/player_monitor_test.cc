/*
 * Runs `PlaybackMonitor` on invented status lines and invented times, with no player, file or
 * waiting. A `Shim` prints the JSON status text, `tickAfter` moves the fixture's `now` forward and
 * hands the text to the monitor, and `RecordingSink` keeps the events and steering commands that
 * come back. The tests then compare names, fields and order of what was recorded, and the verdict
 * of each tick. A tick that must end the session is checked for false, the ones before it for
 * true, so each limit is pinned from both sides. Settings have to be made before the first tick,
 * because the monitor is built then from copies.
 */
#include "session/player_monitor.h"

#include <cstdio>
#include <string>
#include <vector>

#include "session/player_clock.h"

#include <gtest/gtest.h>

namespace mvw {
namespace {

using std::chrono::milliseconds;

// Records what the monitor sends; keeps the estimated clock in a session record as the worker does.
struct RecordingSink : MonitorSink {
  std::vector<Event> events;  // errors too, as {"event":"error","message":...}
  std::vector<std::string> steered;
  // Tests write to this record directly, for example to resume a paused session, and the monitor
  // sees the change at its next tick through `estimatedClock`.
  session s;

  void send(const Event& e) override { events.push_back(e); }
  void fail(const Error& err) override { events.push_back({{"event", "error"}, {"message", err.text()}}); }
  void useEstimatedClock(vel::Clock::time_point now) override {
    // The diagnostic is tied to the result of `startEstimatedClock`, so a request that does not
    // switch the clock leaves no event behind.
    if (startEstimatedClock(s, now)) events.push_back({{"event", "diagnostic"}, {"message", "estimated"}});
  }
  bool estimatedClock(vel::Clock::time_point now, int64_t& position, bool& playing) override {
    // Returns before touching `position` and `playing`, as the interface promises that nothing is
    // set while the player's own clock is in use.
    if (!s.fallback) return false;
    position = estimatedPosition(s, now);
    playing = !s.paused;
    return true;
  }
  void steer(const command& c) override {
    // Only "volume" carries its number into the record, so a test can compare plain strings such
    // as "volume 55" and "pause".
    steered.push_back(c.Cmd + (c.Cmd == "volume" ? " " + std::to_string(c.Volume) : ""));
  }
  // Empty until a test sets it, which stands for a feed that has not yet told where its first
  // picture lies.
  std::optional<int64_t> shown;  // what the feed told of its first picture
  std::optional<int64_t> shownStart() override { return shown; }

  // The event names in the order sent. It throws, and so fails the test, when an event has no
  // "event" text.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(std::get<std::string>(e.at("event").v));
    return out;
  }
};

// One status line of the player, field by field. The defaults describe a player that is hooked and
// started but has no position, picture or audio yet, so a test sets only what differs.
struct Shim {
  bool hook = true, started = true, playing = false, pcm = false, frame = false;
  long position = -1, duration = 0, height = 0;
  int pcmError = 0;

  std::string line() const {
    char buf[512];
    // The width follows the height: 1920 for a positive height and 0 otherwise, so a shim without
    // a picture size reports neither dimension.
    std::snprintf(
        buf, sizeof buf,
        "{\"player_hook\":%s,\"started\":%s,\"position_ms\":%ld,\"duration_ms\":%ld,\"playing\":%s,"
        "\"pcm_error\":%d,\"pcm_written\":%s,\"frame_seen\":%s,\"width\":%d,\"height\":%ld}\n",
        jsonBool(hook), jsonBool(started), position, duration, jsonBool(playing), pcmError,
        jsonBool(pcm), jsonBool(frame), height > 0 ? 1920 : 0, height);
    return buf;
  }
  static const char* jsonBool(bool v) { return v ? "true" : "false"; }
};

// A player in full swing: playing, audio written, picture seen and height 720. Tests copy it and
// clear `playing` to get a paused player at the same position.
Shim playingAt(long position, long duration = 30000) {
  Shim s;
  s.playing = s.pcm = s.frame = true;
  s.position = position;
  s.duration = duration;
  s.height = 720;
  return s;
}

// Holds the inputs of one monitor and the time it lives in. `t0` is the moment the player was
// started and `now` the time of the latest tick, so the limits are measured on simulated time and
// the tests do not sleep.
class MonitorTest : public ::testing::Test {
 protected:
  RecordingSink sink;
  vel::Clock::time_point t0 = vel::Clock::now();
  vel::Clock::time_point now = t0;
  choice video;
  command start;
  PlayerTimers timers;
  // Empty until `madeMonitor` is first called. Later changes to `video`, `start` or `timers` do
  // not reach it, while changes to `sink` do, since that is held by reference.
  std::unique_ptr<PlaybackMonitor> monitor;

  void SetUp() override {
    video.Source = "/mnt/SDCARD/a.mp4";
    start.Request = 7;
    start.Volume = 55;
  }
  // The monitor, made on first use (after a test has set the timers up).
  PlaybackMonitor& madeMonitor() {
    if (!monitor) monitor = std::make_unique<PlaybackMonitor>(sink, video, start, t0, timers);
    return *monitor;
  }
  // Advances the clock by `ms` and runs one tick; the monitor's verdict.
  bool tickAfter(long ms, const std::optional<std::string>& text) {
    now += milliseconds(ms);
    return madeMonitor().tick(now, text);
  }
  bool tickAfter(long ms, const Shim& shim) { return tickAfter(ms, shim.line()); }
  const Event& last() { return sink.events.back(); }
  // The message of the newest error, found by searching backwards, or an empty text when no error
  // was sent, which makes the comparison in the test fail.
  std::string lastError() {
    for (auto it = sink.events.rbegin(); it != sink.events.rend(); ++it) {
      if (std::get<std::string>(it->at("event").v) == "error") return std::get<std::string>(it->at("message").v);
    }
    return "";
  }
  void clear() { sink.events.clear(); }
};

// Reads a number of either kind: values taken over from the status map are doubles, while others
// may be integers. A value of any third type throws.
int64_t num(const Event& e, const char* key) {
  const Value& v = e.at(key);
  if (const auto* i = std::get_if<int64_t>(&v.v)) return *i;
  return static_cast<int64_t>(std::get<double>(v.v));
}
bool flag(const Event& e, const char* key) { return std::get<bool>(e.at(key).v); }

// Follows a session from its first heartbeat to the picture. Two equal heartbeats give one
// diagnostic, and a line with only "started" gives a second one, where missing keys read "<nil>"
// and the number 1 is shown as it came. The first playing tick then sends a last diagnostic,
// "playing" and "state" together, in that order.
TEST_F(MonitorTest, StartupTextsThenPlayingAndTheFirstStateOnOneTick) {
  Shim heartbeat;
  heartbeat.hook = heartbeat.started = false;
  heartbeat.position = -1;
  ASSERT_TRUE(tickAfter(250, heartbeat));
  ASSERT_TRUE(tickAfter(250, heartbeat));  // the same text is not sent again
  ASSERT_TRUE(tickAfter(250, std::string("{\"started\":1}")));
  ASSERT_EQ(sink.names(), (std::vector<std::string>{"diagnostic", "diagnostic"}));
  EXPECT_EQ(std::get<std::string>(sink.events[0].at("message").v),
            "MV startup: hook=false started=false picture=false pcm=false");
  EXPECT_EQ(std::get<std::string>(sink.events[1].at("message").v),
            "MV startup: hook=<nil> started=1 picture=<nil> pcm=<nil>");
  EXPECT_EQ(num(sink.events[0], "request"), 7);
  clear();

  ASSERT_TRUE(tickAfter(250, playingAt(1200, 245000)));
  ASSERT_EQ(sink.names(), (std::vector<std::string>{"diagnostic", "playing", "state"}));
  const Event want = {{"event", "playing"},     {"height", 720},          {"duration_ms", 245000},
                      {"usb_verified", false},  {"output", "speaker"},    {"clock_estimated", false},
                      {"position_ms", 1200},    {"source", "/mnt/SDCARD/a.mp4"}, {"paused", false},
                      {"request", 7}};
  // Both sides are compared in encoded form, so it does not matter whether a number is held as an
  // integer or as a double.
  EXPECT_EQ(encodeEvent(sink.events[1]), encodeEvent(want));
  EXPECT_EQ(encodeEvent(sink.events[2]),
            "{\"duration_ms\":245000,\"event\":\"state\",\"frame_seen\":true,\"height\":720,"
            "\"height_requested\":720,\"paused\":false,\"pcm_error\":0,\"pcm_written\":true,\"player_hook\":true,"
            "\"playing\":true,\"position_ms\":1200,\"request\":7,\"started\":true,\"width\":1920}\n");
  // With the player's own clock and a start that is not paused, nothing is steered, not even the
  // volume.
  EXPECT_TRUE(sink.steered.empty());
  clear();

  // "state" only on a change of position, playing flag, height or duration; no more startup texts.
  ASSERT_TRUE(tickAfter(250, playingAt(1200, 245000)));
  // The same status again sends nothing, as position, playing flag, height and duration are all
  // unchanged.
  EXPECT_TRUE(sink.events.empty());
  Shim paused = playingAt(1200, 245000);
  paused.playing = false;
  ASSERT_TRUE(tickAfter(250, paused));
  ASSERT_EQ(sink.names(), std::vector<std::string>{"state"});
  EXPECT_TRUE(flag(last(), "paused"));
  Shim taller = paused;
  taller.height = 1080;
  ASSERT_TRUE(tickAfter(250, taller));
  ASSERT_EQ(sink.names(), (std::vector<std::string>{"state", "state"}));
  EXPECT_EQ(num(last(), "height_requested"), 1080);
}

// The status fills in what the choice does not know. With duration 0 the 99000 of the status is
// taken, while a known 5000 stays; a height of 720 in the status replaces the 360 of the choice,
// but a height of 0 does not.
TEST_F(MonitorTest, DurationAndHeightFromTheStatus) {
  video.Duration = 0;
  video.Height = 360;
  ASSERT_TRUE(tickAfter(250, playingAt(0, 99000)));
  EXPECT_EQ(num(sink.events[1], "duration_ms"), 99000);
  EXPECT_EQ(num(sink.events[1], "height"), 720);

  // A known duration stays; a status without height keeps the last one.
  RecordingSink other;
  video.Duration = 5000;
  // Needs a monitor of its own, since the fixture's one was built with duration 0 and keeps that
  // copy.
  PlaybackMonitor known(other, video, start, t0, timers);
  Shim s = playingAt(0, 99000);
  s.height = 0;
  ASSERT_TRUE(known.tick(t0 + milliseconds(250), s.line()));
  EXPECT_EQ(num(other.events[1], "duration_ms"), 5000);
  EXPECT_EQ(num(other.events[1], "height"), 360);
  EXPECT_EQ(known.video().Duration, 5000);
}

// The player counts from 0 at the start position, so 400 ms reads as 60000 + 400 = 60400 in both
// "playing" and "state".
TEST_F(MonitorTest, SplitStreamPositionsCountFromTheStartOffset) {
  video.DASH = true;
  start.Position = 60000;
  ASSERT_TRUE(tickAfter(250, playingAt(400, 300000)));
  EXPECT_EQ(num(sink.events[1], "position_ms"), 60400);
  EXPECT_EQ(num(sink.events[2], "position_ms"), 60400);
  ASSERT_TRUE(tickAfter(250, playingAt(650, 300000)));
  EXPECT_EQ(num(last(), "position_ms"), 60650);
}

TEST_F(MonitorTest, SplitStreamPositionsCountFromTheFirstPictureOnceTheFeedTellsIt) {
  video.DASH = true;
  start.Position = 4900;
  // Until the feed has told where its first picture lies, the start position stands in.
  ASSERT_TRUE(tickAfter(250, playingAt(100, 10000)));
  // 4900 from the start command plus the player's 100.
  EXPECT_EQ(num(sink.events[1], "position_ms"), 5000);
  // The feed began with the keyframe at 4.0 s: the same player position now reads 0.9 s earlier, at
  // once, in a "state" of its own.
  sink.shown = 4000;
  clear();
  ASSERT_TRUE(tickAfter(250, playingAt(100, 10000)));
  ASSERT_EQ(sink.names(), std::vector<std::string>{"state"});
  EXPECT_EQ(num(last(), "position_ms"), 4100);
  ASSERT_TRUE(tickAfter(250, playingAt(350, 10000)));
  EXPECT_EQ(num(last(), "position_ms"), 4350);
  // The end counts from the first picture too: 6 s of the 10 s video remain after it, so a pause
  // 1.6 s before the end is no end.
  Shim paused = playingAt(4400, 10000);
  paused.playing = false;
  // The position 4400 tells the two offsets apart. From the first picture the end begins at 10000
  // - 4000 - 750 = 5250, which is not reached; from the start position it would begin at 4350, and
  // the third of these four ticks would end the session.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tickAfter(250, paused));
  Shim atEnd = playingAt(10000 - 4000 - 750, 10000);
  atEnd.playing = false;
  ASSERT_TRUE(tickAfter(250, atEnd));
  ASSERT_TRUE(tickAfter(250, atEnd));
  EXPECT_FALSE(tickAfter(250, atEnd));
  EXPECT_EQ(sink.names().back(), "ended");
}

// A picture and a position are not enough for "playing": without audio the session runs into the
// start limit, and the error repeats the last status so that the missing part can be seen.
TEST_F(MonitorTest, StartLimitReportsTheLastStatus) {
  Shim waiting;
  waiting.frame = true;
  waiting.position = 1200;
  long elapsed = 0;
  // Sixty ticks of 250 ms bring the clock to exactly 15000 ms, which is still allowed. The next
  // one, at 15250 ms, fails.
  while (elapsed + 250 <= 15000) {
    elapsed += 250;
    ASSERT_TRUE(tickAfter(250, waiting)) << elapsed;
  }
  EXPECT_FALSE(tickAfter(250, waiting));
  EXPECT_EQ(lastError(), "MV startup incomplete: player_hook=true started=true picture=true audio=false position=1200");
}

// Without a readable status the session lasts 12000 ms and fails at 12001 ms.
TEST_F(MonitorTest, UnreadableStatusFailsAfterTwelveSecondsEvenAfterPlaying) {
  ASSERT_TRUE(tickAfter(11999, std::nullopt));
  ASSERT_TRUE(tickAfter(1, std::nullopt));  // exactly 12 s is not more than 12 s
  EXPECT_TRUE(sink.events.empty());
  EXPECT_FALSE(tickAfter(1, std::nullopt));
  EXPECT_EQ(lastError(), "MV shim did not load (no startup heartbeat); inspect MV diagnostics");

  RecordingSink other;
  PlaybackMonitor played(other, video, start, t0, timers);
  ASSERT_TRUE(played.tick(t0 + milliseconds(250), playingAt(0).line()));
  ASSERT_TRUE(played.tick(t0 + milliseconds(11000), std::nullopt));
  // The limit runs from the start of the player, not from the last readable status. That one came
  // at 250 ms, so counted from there 12250 ms would be exactly 12 s and would still pass.
  EXPECT_FALSE(played.tick(t0 + milliseconds(12250), std::nullopt));
  EXPECT_EQ(std::get<std::string>(other.events.back().at("message").v),
            "MV shim did not load (no startup heartbeat); inspect MV diagnostics");
}

// One route error alone is forgiven. The count goes to 1, back to 0 on the good tick, to 1 again,
// stays there over the two ticks without a decoded status, and reaches 2 on the last one.
TEST_F(MonitorTest, RouteErrorsMustComeOnTwoDecodedTicksInARow) {
  Shim bad;
  bad.pcmError = -2;
  Shim good;
  ASSERT_TRUE(tickAfter(250, bad));
  ASSERT_TRUE(tickAfter(250, good));
  ASSERT_TRUE(tickAfter(250, bad));
  ASSERT_TRUE(tickAfter(250, std::string("not json")));  // an undecodable tick changes nothing
  ASSERT_TRUE(tickAfter(250, std::nullopt));
  EXPECT_FALSE(tickAfter(250, bad));
  EXPECT_EQ(lastError(), "CedarX could not open the speaker audio route");
}

// A player that has stopped at 29300 of 30000 ms is within the last 750 ms, but the session ends
// only on the third such tick in a row. The playing tick in between discards the two counted
// before it.
TEST_F(MonitorTest, EndedAfterThreeTicksAtTheEndInARow) {
  ASSERT_TRUE(tickAfter(250, playingAt(1000, 30000)));
  Shim atEnd = playingAt(29300, 30000);
  atEnd.playing = false;
  ASSERT_TRUE(tickAfter(250, atEnd));
  ASSERT_TRUE(tickAfter(250, atEnd));
  ASSERT_TRUE(tickAfter(250, playingAt(29300, 30000)));  // one playing tick starts the count again
  ASSERT_TRUE(tickAfter(250, atEnd));
  ASSERT_TRUE(tickAfter(250, atEnd));
  EXPECT_FALSE(tickAfter(250, atEnd));
  EXPECT_EQ(sink.names().back(), "ended");
  EXPECT_EQ(num(last(), "request"), 7);
}

TEST_F(MonitorTest, TheStartOffsetMovesTheEndEarlierInEverySession) {
  start.Position = 5000;  // not a split-stream choice
  ASSERT_TRUE(tickAfter(250, playingAt(1000, 30000)));
  Shim early = playingAt(24249, 30000);  // 30000 - 5000 - 750 = 24250
  early.playing = false;
  // Four ticks are one more than `endTicks`, so it is the position, 1 ms short of the limit, that
  // keeps the session alive here and not the count.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tickAfter(250, early));
  Shim paused = playingAt(24250, 30000);
  paused.playing = false;
  ASSERT_TRUE(tickAfter(250, paused));
  ASSERT_TRUE(tickAfter(250, paused));
  EXPECT_FALSE(tickAfter(250, paused));
  EXPECT_EQ(sink.names().back(), "ended");
}

TEST_F(MonitorTest, StallAfterThirtySecondsWithoutProgressWhilePlaying) {
  ASSERT_TRUE(tickAfter(250, playingAt(1000)));
  // Paused ticks keep the progress time current.
  Shim paused = playingAt(1000);
  paused.playing = false;
  // 200 paused ticks last 50 s, well over the stall limit, so this fails if paused time were
  // counted as a stall.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(tickAfter(250, paused));
  ASSERT_TRUE(tickAfter(250, playingAt(1000)));
  // Seen from the last paused tick, the three playing ticks come at 250, 30000 and 30251 ms.
  // Exactly 30 s still passes, and the position 1000 never moves.
  ASSERT_TRUE(tickAfter(29750, playingAt(1000)));
  EXPECT_FALSE(tickAfter(251, playingAt(1000)));
  EXPECT_EQ(lastError(), "Video stalled; returning to music");
}

// The shim reports position -1 throughout, although audio, picture and its playing flag are there.
// The monitor then asks for the estimated clock, sends "playing" with the estimate and steers
// volume, pause and hide in that order.
TEST_F(MonitorTest, EstimatedClockWhenThePlayerHasNoPosition) {
  start.Paused = true;
  start.Hidden = 2;
  start.Position = 5000;
  sink.s.paused = true;  // the session record starts paused like its start command
  Shim noClock;
  noClock.pcm = noClock.frame = true;
  noClock.playing = true;
  noClock.position = -1;
  noClock.duration = 30000;
  ASSERT_TRUE(tickAfter(250, noClock));
  ASSERT_EQ(sink.names(), (std::vector<std::string>{"diagnostic", "diagnostic", "playing", "state"}));
  EXPECT_EQ(std::get<std::string>(sink.events[1].at("message").v), "estimated");
  EXPECT_TRUE(flag(sink.events[2], "clock_estimated"));
  EXPECT_EQ(num(sink.events[2], "position_ms"), 0);
  EXPECT_TRUE(flag(sink.events[2], "paused"));
  // The shim's own -1 stays in "state" outside split-stream sessions.
  EXPECT_EQ(num(sink.events[3], "position_ms"), -1);
  // The shim's line says playing, yet "state" says paused: the session's own flag counts while the
  // clock is estimated.
  EXPECT_TRUE(flag(sink.events[3], "paused"));
  EXPECT_EQ(sink.steered, (std::vector<std::string>{"volume 55", "pause", "hide"}));

  // Paused from the start: the estimate stands still; once resumed it counts, and the session ends
  // when it plus the start offset passes the duration by 1 s.
  clear();
  ASSERT_TRUE(tickAfter(10000, noClock));
  EXPECT_TRUE(sink.events.empty());
  sink.s.paused = false;
  // Resumes by hand: the estimate counts on from this moment, so the 10 s spent paused are not
  // part of it.
  sink.s.clockAt = now;
  // 25999 + 5000 = 30999 is 1 ms short of 30000 + 1000. The next tick reaches 31000 and ends the
  // session.
  ASSERT_TRUE(tickAfter(25999, noClock));
  ASSERT_EQ(sink.names(), std::vector<std::string>{"state"});
  EXPECT_FALSE(flag(last(), "paused"));
  EXPECT_FALSE(tickAfter(1, noClock));
  EXPECT_EQ(sink.names().back(), "ended");
  // The switch happened once.
  int switches = 0;
  // The events were cleared after the switch, so 0 here means that no later tick reported another.
  // The `count` test comes first because `at` throws for events without a message.
  for (const auto& e : sink.events) switches += e.count("message") && std::get<std::string>(e.at("message").v) == "estimated";
  EXPECT_EQ(switches, 0);
}

// The same call has two outcomes. Before "playing" was sent an exit is an error, even with no tick
// at all; afterwards it is the normal end, with the request number of the start command.
TEST_F(MonitorTest, PlayerExit) {
  madeMonitor().exited();
  EXPECT_EQ(lastError(), "Video decoder stopped before speaker audio and picture became ready");

  RecordingSink other;
  PlaybackMonitor played(other, video, start, t0, timers);
  ASSERT_TRUE(played.tick(t0 + milliseconds(250), playingAt(0).line()));
  played.exited();
  EXPECT_EQ(encodeEvent(other.events.back()), "{\"event\":\"ended\",\"request\":7}\n");
}

}  // namespace
}  // namespace mvw
