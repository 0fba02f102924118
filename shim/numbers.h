// Strict decimal readers for numbers that come from outside the player (the control file and the
// environment). They never wrap: a value that does not fit its type is a failure, where sscanf's %d
// would have undefined behaviour and strtol would saturate silently.
#pragma once

#include <cstdint>

namespace vel::shim {

// Reads one whitespace-separated signed decimal at *p ("-12", "+7", "42"), skipping leading blanks,
// tabs and newlines. On success stores the value, moves *p past the digits and returns true; a
// value outside int32 or no digits at all returns false and leaves *p unspecified.
bool read_i32(const char** p, int32_t* out);

// The same for an unsigned 64-bit value; a sign is refused.
bool read_u64(const char** p, uint64_t* out);

// Reads a run of up to `cap - 1` non-blank characters into `word` (terminated); longer runs fail.
bool read_word(const char** p, char* word, int cap);

// Reads a plain run of digits (no sign, no blanks) into an unsigned value no larger than `max`.
bool read_digits(const char** p, uint32_t max, uint32_t* out);

}  // namespace vel::shim
