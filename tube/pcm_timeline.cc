/*
 * Appending lengthens the last segment or adds one, and consuming shortens the head segment while
 * moving its start forward, so that start is the time of the next unplayed frame.
 */
#include "pcm_timeline.h"

#include <cmath>

namespace tube {

bool timeline_append(Timeline& tl, double time, int32_t n, int rate) {
  if (tl.count > 0) {
    PcmSegment& last = tl.segments[(tl.head + tl.count - 1) % tl.capacity];
    double end = last.start + static_cast<double>(last.frames) / rate;
    // A full ring also lengthens the last segment, which keeps the frame count right.
    if (std::fabs(end - time) <= kTimelineJoin || tl.count == tl.capacity) {
      last.frames += n;
      return false;
    }
  }
  tl.segments[(tl.head + tl.count) % tl.capacity] = PcmSegment{time, n};
  tl.count++;
  return true;
}

double timeline_consume(Timeline& tl, int32_t n, int rate) {
  PcmSegment& h = tl.segments[tl.head];
  h.frames -= n;
  // 480 frames at 48000 per second move the start by 0.01 s.
  h.start += static_cast<double>(n) / rate;
  double start = h.start;
  if (h.frames <= 0) {
    tl.head = (tl.head + 1) % tl.capacity;
    tl.count--;
  }
  return start;
}

}  // namespace tube
