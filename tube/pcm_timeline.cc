#include "pcm_timeline.h"

#include <cmath>

namespace tube {

bool timeline_append(Timeline& tl, double time, int32_t n, int rate) {
  if (tl.count > 0) {
    PcmSegment& last = tl.segments[(tl.head + tl.count - 1) % tl.capacity];
    double end = last.start + static_cast<double>(last.frames) / rate;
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
  h.start += static_cast<double>(n) / rate;
  double start = h.start;
  if (h.frames <= 0) {
    tl.head = (tl.head + 1) % tl.capacity;
    tl.count--;
  }
  return start;
}

float clean_sample(float x, float gain, uint32_t& invalid, uint32_t& limited) {
  if (!std::isfinite(x)) {
    invalid++;
    return 0;
  }
  float y = x * gain;
  if (y > 1) {
    limited++;
    return 1;
  }
  if (y < -1) {
    limited++;
    return -1;
  }
  return y;
}

int16_t analog_sample(float x) {
  if (x >= 1) return 32767;
  if (x <= -1) return -32768;
  long v = std::lround(x * 32768.0f);
  if (v > 32767) v = 32767;
  if (v < -32768) v = -32768;
  return static_cast<int16_t>(v);
}

}  // namespace tube
