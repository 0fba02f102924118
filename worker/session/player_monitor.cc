/*
 * Turns periodic readings of the player's status into session events and decides when playback has
 * started, failed, stalled or ended. The caller passes each reading to `tick`, which stops at the
 * first false, or calls `exited` when the player process is gone. Before "playing" is sent, ticks
 * report startup progress and wait for picture, sound and a position; after it they send changed
 * states and run the stall and end tests. Everything goes out through the sink, which also
 * supplies the estimated clock and the feed's first picture position.
 */
#include "session/player_monitor.h"

#include <limits>

#include "session/player_status.h"

namespace mvw {
namespace {

// Adds, clamping at the int64 limits. Overflow needs both operands of one sign, so the sign of `b`
// tells which limit was passed: max + 1 stays max.
int64_t addSat(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Subtracts with the same clamping; here a negative `b` means the result ran past the maximum.
int64_t subSat(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

const char* flagText(bool b) { return b ? "true" : "false"; }

}  // namespace

PlaybackMonitor::PlaybackMonitor(MonitorSink& sink, choice video, command start, vel::Clock::time_point started,
                                 PlayerTimers timers)
    : sink_(sink),
      video_(std::move(video)),
      start_(std::move(start)),
      timers_(timers),
      started_(started),
      progress_(started) {}

// False means that a final "ended" or failure has been sent and no more ticks may follow; true
// asks for the next reading.
bool PlaybackMonitor::tick(vel::Clock::time_point now, const std::optional<std::string>& statusText) {
  if (!statusText) {
    // Also after "playing": a status file that went away is a shim that no longer works.
    if (now - started_ > timers_.statusLimit) {
      sink_.fail(Error("MV shim did not load (no startup heartbeat); inspect MV diagnostics"));
      return false;
    }
    return true;
  }
  const std::optional<Object> decoded = decodeStatus(*statusText);
  if (!decoded) return true;  // a file caught while being replaced, or garbage: wait for the next tick
  const Object& status = *decoded;

  // One bad reading is tolerated, two in a row fail. Ticks with no readable status return earlier
  // and leave the count as it was.
  if (statusNumber(status, "pcm_error") != 0) {
    ++routeErrors_;
  } else {
    routeErrors_ = 0;
  }
  if (routeErrors_ >= 2) {
    sink_.fail(Error("CedarX could not open the speaker audio route"));
    return false;
  }

  if (!playingSent_) {
    std::string text = "MV startup: hook=" + mvw::statusText(status, "player_hook") +
                       " started=" + mvw::statusText(status, "started") +
                       " picture=" + mvw::statusText(status, "frame_seen") +
                       " pcm=" + mvw::statusText(status, "pcm_written");
    if (text != lastStartupText_) {
      sink_.send({{"event", "diagnostic"}, {"message", text}, {"request", start_.Request}});
      lastStartupText_ = std::move(text);
    }
  }

  double position = statusNumber(status, "position_ms");
  bool playing = statusFlag(status, "playing");
  const double statusDuration = statusNumber(status, "duration_ms");
  const double statusHeight = statusNumber(status, "height");
  const bool pcm = statusFlag(status, "pcm_written");
  const bool picture = statusFlag(status, "frame_seen");

  // A duration already known from the choice wins over the player's, whereas any positive height
  // from the player replaces the chosen one.
  if (video_.Duration < 1 && statusDuration > 0) video_.Duration = truncateMs(statusDuration);
  if (statusHeight > 0) video_.Height = truncateMs(statusHeight);

  // Picture and sound confirmed, but no position: the player cannot tell where it is.
  if (!playingSent_ && pcm && picture && position < 0) sink_.useEstimatedClock(now);
  int64_t estimated = 0;
  bool estimatedPlaying = false;
  // A clock switched on just above already answers here, so a position of -1 becomes an estimated
  // one and "playing" can go out in the same tick.
  const bool fallback = sink_.estimatedClock(now, estimated, estimatedPlaying);
  if (fallback) {
    position = static_cast<double>(estimated);
    playing = estimatedPlaying;
  }

  // Positions of a split-stream session count from the start of the video; the end tests of every
  // session count the start offset.
  const int64_t offset = startOffset();
  // For split streams started at 60000 ms, a player position of 1500 is reported as 61500; for a
  // single stream it stays 1500.
  const int64_t reportOffset = video_.DASH ? offset : 0;

  if (!playingSent_ && pcm && picture && position >= 0) {
    sendPlaying(position, fallback, reportOffset);
    auto steering = [&](const char* cmd) {
      command c;
      c.Cmd = cmd;
      c.Request = start_.Request;
      c.Volume = start_.Volume;
      sink_.steer(c);
    };
    if (fallback) steering("volume");
    // A pause or hide asked for at the start is applied only now, once picture and sound are
    // confirmed; pausing earlier could keep them from ever appearing.
    if (start_.Paused) steering("pause");
    if (start_.Hidden != 0) steering("hide");
  }

  const int64_t pos = truncateMs(position);
  // Tested after the attempt to send "playing", so a player that becomes ready on a late tick
  // still passes.
  if (!playingSent_ && now - started_ > timers_.startLimit) {
    sink_.fail(Error("MV startup incomplete: player_hook=" + mvw::statusText(status, "player_hook") +
                     " started=" + mvw::statusText(status, "started") + " picture=" + flagText(picture) +
                     " audio=" + flagText(pcm) + " position=" + std::to_string(pos)));
    return false;
  }

  if (playingSent_) {
    const int64_t height = truncateMs(statusHeight);
    const int64_t reported = addSat(pos, reportOffset);
    if (reported != lastPosition_ || playing != lastPlaying_ || height != lastHeight_ ||
        video_.Duration != lastDuration_) {
      // Only a changed position counts as progress. A new height, duration or play state sends an
      // event but does not put off the stall limit.
      if (reported != lastPosition_) progress_ = now;
      sendState(status, reported, playing, height);
    }
    if (playing && now - progress_ > timers_.stallLimit) {
      sink_.fail(Error("Video stalled; returning to music"));
      return false;
    }
  }
  // While paused the stall timer keeps restarting, so a resume gets the full limit.
  if (!playing) progress_ = now;

  // The start offset moves both end tests, in every kind of session.
  if (playingSent_ && !playing && video_.Duration >= 1 && pos >= subSat(subSat(video_.Duration, offset), 750)) {
    // With a duration of 200000 and an offset of 60000, a stopped player counts as finished from
    // 139250 on. `endTicks` such readings in a row are needed; any other decoded reading resets
    // the count.
    ++endCount_;
  } else {
    endCount_ = 0;
  }
  // The estimated clock runs on without the player, so it ends the session by itself one second
  // past the duration: at 141000 with the same numbers.
  if (endCount_ >= timers_.endTicks ||
      (fallback && video_.Duration > 0 && addSat(pos, offset) >= addSat(video_.Duration, 1000))) {
    sink_.send({{"event", "ended"}, {"request", start_.Request}});
    return false;
  }
  return true;
}

// After "playing" an exit is a normal end whatever its cause; before it, a failure.
void PlaybackMonitor::exited() {
  if (playingSent_) {
    sink_.send({{"event", "ended"}, {"request", start_.Request}});
  } else {
    sink_.fail(Error("Video decoder stopped before speaker audio and picture became ready"));
  }
}

// Asked afresh on each tick, since the feed may learn its first picture position late; until then
// the requested start position stands in.
int64_t PlaybackMonitor::startOffset() {
  if (video_.DASH) {
    if (auto shown = sink_.shownStart()) return *shown;
  }
  return start_.Position;
}

void PlaybackMonitor::sendPlaying(double position, bool fallback, int64_t offset) {
  playingSent_ = true;
  sink_.send({{"event", "playing"},
              {"height", video_.Height},
              {"duration_ms", video_.Duration},
              {"usb_verified", false},
              {"output", "speaker"},
              {"clock_estimated", fallback},
              {"position_ms", addSat(truncateMs(position), offset)},
              {"source", video_.Source},
              {"paused", start_.Paused},
              {"request", start_.Request}});
}

// Takes the status by value and adds to it, so the player's other fields pass through to the
// event. The four remembered values are what `tick` compares to suppress unchanged states.
void PlaybackMonitor::sendState(Object status, int64_t reported, bool playing, int64_t height) {
  lastPosition_ = reported;
  lastPlaying_ = playing;
  lastHeight_ = height;
  lastDuration_ = video_.Duration;
  // A split-stream player counts from the feed's first picture; everything else keeps the line's own
  // position, also the shim's -1 of a session on the estimated clock.
  if (video_.DASH) status["position_ms"] = reported;
  status["height_requested"] = video_.Height;
  status["duration_ms"] = video_.Duration;
  // Uses the effective play state, which on the estimated clock comes from the session and not
  // from the status.
  status["paused"] = !playing;
  status["event"] = "state";
  status["request"] = start_.Request;
  sink_.send(status);
}

}  // namespace mvw
