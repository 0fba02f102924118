// The bridge's only argument: the point of the media, in milliseconds, where the copy starts.
// The worker writes it as a decimal integer; anything it may send must be read without surprises,
// so the reading is lenient (leading white space, a sign, trailing junk ignored, no digits = 0)
// and saturating, and the range check treats every negative value as out of range.
#pragma once

#include <cstdint>

namespace remux {

// 24 hours: the longest start offset the bridge accepts.
inline constexpr int64_t kMaxStartOffsetMs = 86'400'000;

// Reads a signed 64-bit decimal integer: leading white space and one sign are allowed, reading
// stops at the first non-digit, text without leading digits reads as 0, and values beyond the
// 64-bit range saturate at INT64_MIN or INT64_MAX. A null pointer reads as 0.
int64_t parse_start_offset(const char* text);

// True when the offset, compared as an unsigned 64-bit number, is at most kMaxStartOffsetMs
// (so every negative offset is out of range).
bool start_offset_in_range(int64_t offset_ms);

}  // namespace remux
