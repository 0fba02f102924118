// A position the host asks for (a seek's target, the open record's start), cut to the source: to the
// start of the last second when the duration is known, then to 0. A value that is not a finite number
// names no position at all, so there is nothing to cut: the caller decides what stands in for it (a
// seek is ignored, a start counts as 0), and every path agrees on which values those are.
#pragma once

#include <cmath>
#include <optional>

namespace tube {

// t and the duration in seconds (a duration of 0 or less: unknown).
inline std::optional<double> clamp_position(double t, double duration) {
  if (!std::isfinite(t)) return std::nullopt;
  if (duration > 0 && t > duration - 1) t = duration - 1;
  if (t < 0) t = 0;
  return t;
}

}  // namespace tube
