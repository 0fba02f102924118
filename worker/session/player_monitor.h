// The rules of a stock-player session's poll loop: what one tick of the status file, or the player's
// exit, means for the session.
//
// The monitor is the playback task's bookkeeping without any of its input or output: it is handed the
// status text of each tick (or nothing when the file could not be read) and the time of the tick, and
// it reports through a `MonitorSink`, which the playback task connects to the worker (events, the
// estimated clock under the worker lock, steering commands) and tests connect to a record. Every limit
// is a field of `PlayerTimers`, so tests can shorten them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "context.h"
#include "protocol/command.h"
#include "protocol/error.h"
#include "protocol/event.h"
#include "resolve/choice.h"

namespace mvw {

struct PlayerTimers {
  std::chrono::milliseconds tick{250};          // status poll period
  std::chrono::milliseconds statusLimit{12000}; // an unreadable status file after this is an error
  std::chrono::milliseconds startLimit{15000};  // no "playing" after this is an error
  std::chrono::milliseconds stallLimit{30000};  // playing without progress for this long is an error
  int endTicks = 3;                             // ticks in a row at the end that end the session
};

// What the monitor asks of the session around it.
class MonitorSink {
 public:
  virtual ~MonitorSink() = default;
  // Sends an event.
  virtual void send(const Event& event) = 0;
  // Sends "error" for the session.
  virtual void fail(const Error& err) = 0;
  // Switches the session to the estimated clock at `now` unless it already runs on it, and then
  // sends the one diagnostic that says so (while still holding the lock that guards the clock).
  virtual void useEstimatedClock(vel::Clock::time_point now) = 0;
  // When the session runs on the estimated clock: its reading at `now` and whether it runs (not
  // paused). False, and nothing set, otherwise.
  virtual bool estimatedClock(vel::Clock::time_point now, int64_t& position, bool& playing) = 0;
  // Applies a steering command to the session; its failure is ignored.
  virtual void steer(const command& c) = 0;
  // In a split-stream session: the media time in ms of the first picture the player shows, once the
  // feed has told it (it lies before the start position when the video has no keyframe there).
  virtual std::optional<int64_t> shownStart() { return std::nullopt; }
};

class PlaybackMonitor {
 public:
  // `video` and `start` are the task's own copies of the choice and the start command; `started` is
  // when the player was started.
  PlaybackMonitor(MonitorSink& sink, choice video, command start, vel::Clock::time_point started,
                  PlayerTimers timers = {});

  // One tick at `now` with the text of the status file, or nothing when it could not be read. False
  // when the session has ended ("ended" or "error" was sent) and the loop must stop.
  bool tick(vel::Clock::time_point now, const std::optional<std::string>& statusText);

  // The player exited: "ended" when "playing" was sent, else the error.
  void exited();

  bool playingSent() const { return playingSent_; }
  const choice& video() const { return video_; }

 private:
  // Where the player's position 0 lies in the video: the feed's first picture in a split-stream
  // session once known, else the start command's position.
  int64_t startOffset();
  void sendPlaying(double position, bool fallback, int64_t offset);
  void sendState(Object status, int64_t reported, bool playing, int64_t height);

  MonitorSink& sink_;
  choice video_;
  command start_;
  PlayerTimers timers_;
  vel::Clock::time_point started_;
  vel::Clock::time_point progress_;
  bool playingSent_ = false;
  std::string lastStartupText_;
  int64_t lastPosition_ = -1;  // the position last sent, as reported (offset included)
  bool lastPlaying_ = false;
  int64_t lastHeight_ = 0;
  int64_t lastDuration_ = 0;
  int routeErrors_ = 0;
  int endCount_ = 0;
};

}  // namespace mvw
