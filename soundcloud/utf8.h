// UTF-8 checks and conversions for the service's line protocol and for texts read from yt-dlp.
//
// Command lines must be valid UTF-8 as a whole (a line that is not ends the input), while texts from
// yt-dlp are decoded leniently, each ill-formed sequence becoming one U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vel::soundcloud {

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
  int need_ = 0;            // continuation bytes still expected
  uint8_t lo_ = 0x80;       // allowed range of the next continuation byte
  uint8_t hi_ = 0xBF;
};

bool is_valid_utf8(std::string_view bytes);

// Decodes with each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends of well-formed UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace vel::soundcloud
