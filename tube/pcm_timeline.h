// The PCM timeline: which media time each stretch of the PCM ring belongs to. Written by the audio
// thread as it appends samples, consumed by the audio callback, which re-anchors the clock on the
// start of what it plays. Pure functions over the segment ring; the caller holds the state lock.
#pragma once

#include <cmath>
#include <cstdint>

namespace tube {

constexpr double kTimelineJoin = 0.002;  // a block this close to the last segment's end continues it

struct PcmSegment {
  double start = 0;
  int32_t frames = 0;
};

struct Timeline {
  PcmSegment* segments;  // `capacity` slots used as a ring
  int capacity;
  int head = 0;
  int count = 0;
};

// Appends n frames of block time `time` at `rate` frames per second. Returns whether a new segment
// was made (false: the last one grew).
bool timeline_append(Timeline& tl, double time, int32_t n, int rate);
// Removes n frames from the head segment (n at most its frames); returns the head's new start.
double timeline_consume(Timeline& tl, int32_t n, int rate);
inline PcmSegment& timeline_head(Timeline& tl) { return tl.segments[tl.head]; }

// The per-sample conversions of the audio callback, inline since it runs them for every sample.
// One output sample: non-finite gives 0 and counts invalid; beyond [-1, 1] after gain clips and
// counts limited.
inline float clean_sample(float x, float gain, uint32_t& invalid, uint32_t& limited) {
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

// Float to signed 16-bit: 1 or more gives 32767, -1 or less -32768, otherwise x*32768 rounded.
inline int16_t analog_sample(float x) {
  if (x >= 1) return 32767;
  if (x <= -1) return -32768;
  long v = std::lround(x * 32768.0f);
  if (v > 32767) v = 32767;
  if (v < -32768) v = -32768;
  return static_cast<int16_t>(v);
}

}  // namespace tube
