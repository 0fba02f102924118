// One trace file shared by the stand-in player program and its stand-in libraries: every call they
// receive is appended as one line to the file named by VEL_STANDIN_TRACE (nothing when unset).
// Each line goes out in a single O_APPEND write, so lines from different threads and libraries
// never interleave.
#pragma once

namespace vel::standin {

void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Milliseconds on the monotonic clock.
long long now_ms();

// An environment knob: its integer value, or `fallback` when unset or not a number.
long long knob(const char* name, long long fallback);

}  // namespace vel::standin
