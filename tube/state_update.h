// The session state the status and the paint report, decided from the flags the engine's threads
// set. A pure function of a snapshot, so that its rules (which state wins, when buffering ends, how
// far ahead counts) are tested as a table; the caller takes the snapshot under the state lock and
// carries the decision out there.
#pragma once

#include "tube_api.h"

namespace tube {

// Seconds of packets queued ahead of the clock that end buffering: before the first start, and
// after a stall, for files and for live streams.
constexpr double kStartAhead = 0.5;
constexpr double kStartAheadLive = 2.0;
constexpr double kResumeAhead = 2.0;
constexpr double kResumeAheadLive = 4.0;
// Sound is ready once the ring holds more than this many frames (0.2 s at 48 kHz).
constexpr int kAudioReadyFrames = 9599;
// How far ahead a queue that has ended (or a stream that is not there) reaches: no limit.
constexpr double kUnlimitedAhead = 1e9;
// An ahead figure above this is the no-limit value, not seconds.
constexpr double kAheadIsUnlimited = 1e8;

struct StateInputs {
  bool active = false;
  int state = MVTUBE_CLOSED;
  bool switching = false;  // an output switch runs
  bool paused = false, started = false, buffering = false, ended = false, live = false;
  bool has_video = false;
  int pictures_queued = 0;
  bool video_end = false, audio_end = false;  // the queues have reached their end
  bool audio_decoding_ended = false;
  double video_highest = 0, audio_highest = 0;  // highest packet times in the queues
  double position = 0;                          // the clock, in media time
  int ring_frames = 0;                          // PCM frames in the ring
};

struct StateDecision {
  int state = MVTUBE_CLOSED;
  // Buffering ends now: playback counts as started and the clock is re-anchored.
  bool start = false;
  // Seconds buffered when it ends (0 when no queue limits it).
  double ahead = 0;
};

// Seconds of packets queued ahead of the clock: the lesser of the two queues, where one that has
// ended (or a stream that is not there) reaches kUnlimitedAhead. Negative when the clock has passed
// what is queued.
double queued_ahead(const StateInputs& in);
// Whether every queue the session reads has reached its end.
bool queues_ended(const StateInputs& in);

// The new state for the snapshot. No session, or an error: the state stays as it is.
StateDecision decide_state(const StateInputs& in);

}  // namespace tube
