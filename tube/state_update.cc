/*
 * Decides the reported state from one snapshot, with early returns setting the precedence: no
 * session or an error, then an output switch, then the end. Only after these can buffering finish,
 * and pause, opening, buffering and playing are told apart last.
 */
#include "state_update.h"

#include <algorithm>

namespace tube {

double queued_ahead(const StateInputs& in) {
  double video = (in.video_end || !in.has_video) ? kUnlimitedAhead : in.video_highest - in.position;
  double audio = in.audio_end ? kUnlimitedAhead : in.audio_highest - in.position;
  return std::min(video, audio);
}

bool queues_ended(const StateInputs& in) { return (in.video_end || !in.has_video) && in.audio_end; }

StateDecision decide_state(const StateInputs& in) {
  StateDecision d;
  d.state = in.state;
  if (!in.active || in.state == MVTUBE_ERROR) return d;
  // Returning here also keeps buffering from ending during a switch.
  if (in.switching) {
    d.state = in.paused ? MVTUBE_PAUSED : MVTUBE_BUFFERING;
    return d;
  }
  double ahead = queued_ahead(in);
  bool audio_ready = in.ring_frames > kAudioReadyFrames || (in.audio_end && in.audio_decoding_ended);
  bool picture_ready = !in.has_video || in.pictures_queued > 0 || in.video_end;
  if (in.ended) {
    d.state = MVTUBE_ENDED;
    return d;
  }
  // Local copies let a start decided below show in this same result: OPENING becomes PLAYING in
  // one call.
  bool started = in.started;
  bool buffering = in.buffering;
  if (buffering) {
    double threshold = started ? (in.live ? kResumeAheadLive : kResumeAhead) : (in.live ? kStartAheadLive : kStartAhead);
    if ((ahead >= threshold || queues_ended(in)) && audio_ready && picture_ready) {
      d.start = true;
      // With both queues unlimited, ahead is 1e9 and reported as 0; if only video ended, audio's
      // 2.5 s stands.
      d.ahead = ahead > kAheadIsUnlimited ? 0 : ahead;
      started = true;
      buffering = false;
    }
  }
  // Pause hides the other states, yet d.start may already be set.
  if (in.paused) {
    d.state = MVTUBE_PAUSED;
  } else if (!started) {
    d.state = MVTUBE_OPENING;
  } else if (buffering) {
    d.state = MVTUBE_BUFFERING;
  } else {
    d.state = MVTUBE_PLAYING;
  }
  return d;
}

}  // namespace tube
