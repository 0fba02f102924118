/*
 * Parses the offset by hand in one pass, stopping at the bounds of int64_t, and leaves the 24-hour
 * limit to a separate check.
 */
#include "start_offset.h"

namespace remux {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int64_t parse_start_offset(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (is_space(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = (*p == '-');
    ++p;
  }
  // Accumulate the magnitude as unsigned; INT64_MIN's magnitude is one more than INT64_MAX.
  const uint64_t limit = negative ? uint64_t{INT64_MAX} + 1 : uint64_t{INT64_MAX};
  uint64_t magnitude = 0;
  bool saturated = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (saturated) continue;
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Tests the next step without overflowing: for 9223372036854775808, (limit - 8) / 10 is
    // 922337203685477579, below the 922337203685477580 read so far.
    if (magnitude > (limit - digit) / 10) {
      saturated = true;
      magnitude = limit;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  // This magnitude does not fit in int64_t, so it cannot be converted and negated like the others.
  if (magnitude == uint64_t{INT64_MAX} + 1) return INT64_MIN;
  return -static_cast<int64_t>(magnitude);
}

bool start_offset_in_range(int64_t offset_ms) {
  // As unsigned, -1 becomes 2^64 - 1, so one comparison rejects negatives too.
  return static_cast<uint64_t>(offset_ms) <= static_cast<uint64_t>(kMaxStartOffsetMs);
}

}  // namespace remux
