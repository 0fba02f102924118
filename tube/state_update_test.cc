/*
 * Runs decide_state over a table of small edits to one set of inputs that is ready to start. Every
 * row gets a fresh set, so an edit never carries over to the next row. The resulting state and
 * start flag are checked for each row, the seconds ahead only for rows that expect a start.
 */
#include "state_update.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace tube {
namespace {

// A session buffering before its first start at clock 10 s: half a second of video and audio queued,
// a picture waiting and 0.2 s of sound in the ring, so it starts; each case changes what it names.
StateInputs ready_to_start() {
  StateInputs in;
  in.active = true;
  in.state = MVTUBE_OPENING;
  in.buffering = true;
  in.has_video = true;
  in.pictures_queued = 1;
  // Both queues reach 10.5 against a clock of 10, exactly the 0.5 s a first start needs, so the
  // rows at 10.49 fall just short.
  in.position = 10;
  in.video_highest = 10.5;
  in.audio_highest = 10.5;
  // One frame above the mark: the row with exactly kAudioReadyFrames expects no start, so the ring
  // must hold more than that.
  in.ring_frames = kAudioReadyFrames + 1;
  return in;
}

struct Case {
  const char* what;
  std::function<void(StateInputs&)> change;
  int state;
  bool start;
  // Left out by rows that expect no start, since it is then not compared.
  double ahead = 0;
};

TEST(DecideState, Table) {
  const std::vector<Case> cases = {
      {"first start at half a second ahead", [](StateInputs&) {}, MVTUBE_PLAYING, true, 0.5},
      {"just short of it", [](StateInputs& in) { in.audio_highest = 10.49; }, MVTUBE_OPENING, false},
      {"video short of it", [](StateInputs& in) { in.video_highest = 10.49; }, MVTUBE_OPENING, false},
      {"live needs two seconds", [](StateInputs& in) { in.live = true; }, MVTUBE_OPENING, false},
      {"live with two seconds",
       [](StateInputs& in) {
         in.live = true;
         in.video_highest = in.audio_highest = 12;
       },
       MVTUBE_PLAYING, true, 2},
      {"resuming needs two seconds", [](StateInputs& in) { in.started = true; }, MVTUBE_BUFFERING, false},
      {"resuming with two seconds",
       [](StateInputs& in) {
         // started also changes how waiting is shown: the row before, with the same flag, expects
         // BUFFERING where a first start shows OPENING.
         in.started = true;
         in.video_highest = in.audio_highest = 12;
       },
       MVTUBE_PLAYING, true, 2},
      {"live resuming needs four",
       [](StateInputs& in) {
         in.started = in.live = true;
         // 3.9 s ahead, just under the four that a live session needs once it has started.
         in.video_highest = in.audio_highest = 13.9;
       },
       MVTUBE_BUFFERING, false},
      {"live resuming with four",
       [](StateInputs& in) {
         in.started = in.live = true;
         in.video_highest = in.audio_highest = 14;
       },
       MVTUBE_PLAYING, true, 4},
      {"ring one frame short", [](StateInputs& in) { in.ring_frames = kAudioReadyFrames; }, MVTUBE_OPENING, false},
      {"sound ended and decoded: an empty ring will do",
       [](StateInputs& in) {
         in.ring_frames = 0;
         in.audio_end = in.audio_decoding_ended = true;
       },
       MVTUBE_PLAYING, true, 0.5},
      {"sound ended but still decoding",
       [](StateInputs& in) {
         in.ring_frames = 0;
         // Without audio_decoding_ended the decoder may still deliver sound, so the empty ring
         // holds the start back.
         in.audio_end = true;
       },
       MVTUBE_OPENING, false},
      {"ended sound does not limit: its queue is behind",
       [](StateInputs& in) {
         in.audio_end = true;
         // The sound queue ends 7 s behind the clock (3 - 10). Counted, it would block the start,
         // so the expected 0.5 comes from the video alone.
         in.audio_highest = 3;
       },
       MVTUBE_PLAYING, true, 0.5},
      {"no picture yet", [](StateInputs& in) { in.pictures_queued = 0; }, MVTUBE_OPENING, false},
      {"video ended: no picture needed",
       [](StateInputs& in) {
         in.pictures_queued = 0;
         in.video_end = true;
       },
       MVTUBE_PLAYING, true, 0.5},
      {"no video: only the sound counts",
       [](StateInputs& in) {
         in.has_video = false;
         in.pictures_queued = 0;
         // Would read as 10 s behind if a session without video still counted its video queue.
         in.video_highest = 0;
       },
       MVTUBE_PLAYING, true, 0.5},
      {"everything ended: starts whatever is ahead, reported as 0",
       [](StateInputs& in) {
         in.video_end = in.audio_end = in.audio_decoding_ended = true;
         // Only 0.1 s ahead, under the usual 0.5, but waiting would bring no more data.
         in.video_highest = in.audio_highest = 10.1;
       },
       MVTUBE_PLAYING, true, 0},
      {"paused while buffering: starts, but shows paused", [](StateInputs& in) { in.paused = true; }, MVTUBE_PAUSED,
       true, 0.5},
      {"paused before it can start",
       [](StateInputs& in) {
         in.paused = true;
         in.pictures_queued = 0;
       },
       MVTUBE_PAUSED, false},
      {"playing stays playing",
       [](StateInputs& in) {
         in.state = MVTUBE_PLAYING;
         in.started = true;
         in.buffering = false;
         in.video_highest = in.audio_highest = 10;
       },
       MVTUBE_PLAYING, false},
      {"ended wins over paused and buffering",
       [](StateInputs& in) {
         // buffering is still true from the base inputs, so this row sets all three against each
         // other.
         in.ended = in.paused = true;
       },
       MVTUBE_ENDED, false},
      {"a switch shows buffering and starts nothing", [](StateInputs& in) { in.switching = true; }, MVTUBE_BUFFERING,
       false},
      {"a switch while paused",
       [](StateInputs& in) {
         in.switching = in.paused = true;
       },
       MVTUBE_PAUSED, false},
      {"an error stays",
       [](StateInputs& in) {
         in.state = MVTUBE_ERROR;
         // ended alone would give ENDED, so this shows that the error ranks above it.
         in.ended = true;
       },
       MVTUBE_ERROR, false},
      {"no session: nothing changes",
       [](StateInputs& in) {
         in.active = false;
         in.state = MVTUBE_CLOSED;
       },
       MVTUBE_CLOSED, false},
  };
  for (const Case& c : cases) {
    StateInputs in = ready_to_start();
    c.change(in);
    StateDecision d = decide_state(in);
    EXPECT_EQ(d.state, c.state) << c.what;
    EXPECT_EQ(d.start, c.start) << c.what;
    if (c.start) {
      EXPECT_NEAR(d.ahead, c.ahead, 1e-9) << c.what;
    }
  }
}

}  // namespace
}  // namespace tube
