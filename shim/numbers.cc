/*
 * Reads decimals and words from text through a cursor that the caller passes along from field to
 * field. The number readers handle blanks and signs themselves and leave the digits to
 * read_magnitude, which checks the limit before each step so that the sum cannot wrap.
 */
#include "numbers.h"

namespace vel::shim {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void skip_blanks(const char** p) {
  while (is_blank(**p)) ++*p;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accumulates digits at *p into a 64-bit magnitude no larger than `limit`.
bool read_magnitude(const char** p, uint64_t limit, uint64_t* out) {
  const char* s = *p;
  if (!is_digit(*s)) return false;
  uint64_t v = 0;
  for (; is_digit(*s); ++s) {
    uint64_t d = static_cast<uint64_t>(*s - '0');
    // With the limit 2147483647 and v at 214748364, a 7 passes because 2147483640 / 10 equals v,
    // while an 8 gives 214748363 and fails.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *p = s;
  *out = v;
  return true;
}

}  // namespace

bool read_i32(const char** p, int32_t* out) {
  skip_blanks(p);
  bool negative = false;
  if (**p == '-' || **p == '+') {
    negative = **p == '-';
    ++*p;
  }
  uint64_t magnitude = 0;
  // The negative side allows one more, and the negation is done in 64 bits because 2147483648 has
  // no positive int32 form.
  if (!read_magnitude(p, negative ? 2147483648ULL : 2147483647ULL, &magnitude)) return false;
  *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
  return true;
}

bool read_u64(const char** p, uint64_t* out) {
  skip_blanks(p);
  if (**p == '+') ++*p;
  return read_magnitude(p, UINT64_MAX, out);
}

bool read_word(const char** p, char* word, int cap) {
  skip_blanks(p);
  int n = 0;
  const char* s = *p;
  while (*s != '\0' && !is_blank(*s)) {
    // Keeps one byte free for the terminator, so a `cap` of 20 takes 19 characters.
    if (n + 1 >= cap) return false;
    word[n++] = *s++;
  }
  if (n == 0) return false;
  word[n] = '\0';
  *p = s;
  return true;
}

bool read_digits(const char** p, uint32_t max, uint32_t* out) {
  uint64_t v = 0;
  if (!read_magnitude(p, max, &v)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace vel::shim
