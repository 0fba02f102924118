// UTF-8 helpers shared by the programs that read outside text.
//
// Outside input (command lines, metadata, yt-dlp's output) may hold ill-formed UTF-8. Two rules turn
// it into well-formed text, and each reader keeps the rule its protocol uses:
//
//   - per byte: every byte that is not part of a well-formed sequence becomes one U+FFFD, so a
//     truncated three-byte sequence costs two replacement characters (the worker's command lines and
//     outside JSON, and the bytes its event writer escapes);
//   - per maximal subpart: each maximal ill-formed subpart (the longest start of a sequence that
//     could still have become well-formed) becomes one U+FFFD, so the same truncated sequence costs
//     one (the service's texts from yt-dlp).
//
// Either way one bad byte never costs the whole line, and an ASCII byte is never swallowed.
// Well-formed means: no overlong form, no surrogate, nothing above U+10FFFF, nothing cut short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vel {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one code point at the start of `s`. Returns the code point and sets `size` to the bytes it
// took. An ill-formed or truncated sequence gives U+FFFD with `size` 1 (so the caller resumes at the
// next byte). `s` must not be empty.
char32_t decode_utf8(std::string_view s, size_t& size);

// Appends the UTF-8 form of `cp` (U+FFFD for a surrogate or a value above U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Checks UTF-8 fed in pieces, so a line can be checked without being kept whole.
class Utf8Validator {
 public:
  // False once any ill-formed byte has been seen.
  bool feed(std::string_view bytes);
  // True when everything fed was well-formed and no sequence was left unfinished.
  bool finish() const { return ok_ && need_ == 0; }
  bool ok() const { return ok_; }

 private:
  bool ok_ = true;
  int need_ = 0;       // continuation bytes still expected
  uint8_t lo_ = 0x80;  // allowed range of the next continuation byte
  uint8_t hi_ = 0xBF;
};

// True when `s` is entirely well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// `s` made well-formed by the per-byte rule.
std::string lossy_utf8_per_byte(std::string_view s);

// `s` made well-formed by the per-maximal-subpart rule.
std::string lossy_utf8_per_subpart(std::string_view s);

// True for the characters with Unicode's White_Space property (the ASCII ones, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, the line and paragraph separators, U+202F, U+205F and U+3000).
bool is_unicode_space(char32_t cp);

// `text` without white space at either end. Ill-formed bytes are no white space.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace vel
