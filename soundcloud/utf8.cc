/*
 * Validates, repairs and trims UTF-8. One lead-byte classifier serves both the incremental
 * validator and the lossy decoder, so they agree on what is ill-formed: it gives the number of
 * continuation bytes and the range of the first, and both callers widen that range back to 80..BF
 * for the rest. Trimming uses a separate decoder that checks nothing and so relies on well-formed
 * input.
 */
#include "utf8.h"

namespace vel::soundcloud {
namespace {

// For a lead byte: how many continuation bytes follow and the range of the first of them.
// Returns false for a byte that cannot start a sequence.
bool lead_byte(uint8_t b, int* need, uint8_t* lo, uint8_t* hi) {
  *lo = 0x80;
  *hi = 0xBF;
  // C0 and C1 are left out because they could only encode values below 80, which fit in one byte.
  if (b >= 0xC2 && b <= 0xDF) {
    *need = 1;
  } else if (b == 0xE0) {
    *need = 2;
    *lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    *need = 2;
  } else if (b == 0xED) {  // no surrogates
    *need = 2;
    *hi = 0x9F;
  } else if (b == 0xF0) {
    *need = 3;
    *lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    *need = 3;
  } else if (b == 0xF4) {  // nothing above U+10FFFF
    *need = 3;
    *hi = 0x8F;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// State lasts between calls, so E2 82 in one piece and AC in the next still pass; a failure is
// permanent.
bool Utf8Validator::feed(std::string_view bytes) {
  if (!ok_) return false;
  for (unsigned char b : bytes) {
    if (need_ > 0) {
      if (b < lo_ || b > hi_) return ok_ = false;
      --need_;
      lo_ = 0x80;
      hi_ = 0xBF;
    } else if (b >= 0x80) {
      if (!lead_byte(b, &need_, &lo_, &hi_)) return ok_ = false;
    }
  }
  return true;
}

bool is_valid_utf8(std::string_view bytes) {
  Utf8Validator v;
  v.feed(bytes);
  return v.finish();
}

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int need;
    uint8_t lo, hi;
    if (!lead_byte(b, &need, &lo, &hi)) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Starting at i + 1 guarantees progress. For ED A0 80, A0 exceeds the limit 9F, so ED alone is
    // replaced, then A0 and 80 in turn: three replacements.
    size_t j = i + 1;
    int got = 0;
    while (got < need && j < s.size()) {
      uint8_t c = static_cast<uint8_t>(s[j]);
      if (c < lo || c > hi) break;
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(s.substr(i, j - i));
    } else {
      out += kReplacement;  // the maximal subpart; decoding resumes at the offending byte
    }
    i = j;
  }
  return out;
}

namespace {

// Decodes one character of well-formed UTF-8 at `s[i]`; returns its length.
size_t decode_at(std::string_view s, size_t i, uint32_t* cp) {
  uint8_t b = static_cast<uint8_t>(s[i]);
  size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = s.size() - i;
  // The mask drops the length bits: E3 80 80 starts as 3, and two shifts by 6 give 3000.
  uint32_t v = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  *cp = v;
  return len;
}

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    uint32_t cp;
    size_t len = decode_at(text, begin, &cp);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes to the character's first byte, stopping at begin so it
    // never enters the part already trimmed.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    uint32_t cp;
    decode_at(text, start, &cp);
    if (!is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace vel::soundcloud
