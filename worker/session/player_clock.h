// The estimated clock of a stock player that reports no position of its own.
//
// Once picture and sound are confirmed but the player has no position, the session counts time
// itself: `clockBase` ms up to `clockAt`, plus the whole ms since then unless the session is paused.
// Every steering command first brings `clockBase` up to date, so a pause stops the count where it
// stands and a resume goes on from there. The session fields are guarded by the worker lock; these
// functions expect it to be held.
#pragma once

#include <chrono>
#include <cstdint>

#include "session/session.h"

namespace mvw {

// Whole milliseconds from `from` to `to`, 0 when `to` is earlier.
inline int64_t wholeMsBetween(vel::Clock::time_point from, vel::Clock::time_point to) {
  if (to <= from) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The clock's reading at `now`.
inline int64_t estimatedPosition(const session& s, vel::Clock::time_point now) {
  return s.clockBase + (s.paused ? 0 : wholeMsBetween(s.clockAt, now));
}

// Brings `clockBase` up to `now`: it grows by the whole ms since `clockAt` unless paused, and
// `clockAt` becomes `now`.
inline void advanceEstimatedClock(session& s, vel::Clock::time_point now) {
  if (!s.paused) s.clockBase += wholeMsBetween(s.clockAt, now);
  s.clockAt = now;
}

// Switches the session to the estimated clock at 0 from `now`; false when it was already on it.
inline bool startEstimatedClock(session& s, vel::Clock::time_point now) {
  if (s.fallback) return false;
  s.fallback = true;
  s.clockAt = now;
  s.clockBase = 0;
  return true;
}

}  // namespace mvw
