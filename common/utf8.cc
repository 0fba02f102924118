#include "utf8.h"

namespace vel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// For a lead byte: how many continuation bytes follow and the range of the first of them (the ranges
// leave out overlong forms, surrogates and values above U+10FFFF). False for a byte that cannot
// start a sequence.
bool lead_byte(uint8_t b, int* need, uint8_t* lo, uint8_t* hi) {
  *lo = 0x80;
  *hi = 0xBF;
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

// The length of the well-formed sequence at the start of `s` (0 when there is none), and how many
// bytes of it fit the rules before the first that does not (the maximal subpart).
struct Sequence {
  size_t length = 0;   // 0: ill-formed
  size_t subpart = 1;  // bytes the ill-formed start covers, at least 1
};

Sequence scan(std::string_view s) {
  Sequence out;
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) {
    out.length = 1;
    return out;
  }
  int need;
  uint8_t lo, hi;
  if (!lead_byte(b0, &need, &lo, &hi)) return out;
  size_t j = 1;
  for (int got = 0; got < need; ++got, ++j) {
    if (j >= s.size()) {
      out.subpart = j;
      return out;
    }
    const auto c = static_cast<uint8_t>(s[j]);
    if (c < lo || c > hi) {
      out.subpart = j;
      return out;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  out.length = j;
  return out;
}

// `s` with each ill-formed byte, or each maximal ill-formed subpart, replaced by U+FFFD.
std::string well_formed(std::string_view s, bool per_subpart) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const Sequence seq = scan(s.substr(i));
    if (seq.length == 0) {
      out += kReplacement;
      i += per_subpart ? seq.subpart : 1;  // decoding resumes at the byte that ended the subpart
    } else {
      out.append(s.substr(i, seq.length));
      i += seq.length;
    }
  }
  return out;
}

}  // namespace

char32_t decode_utf8(std::string_view s, size_t& size) {
  const Sequence seq = scan(s);
  if (seq.length == 0) {
    size = 1;
    return kReplacementChar;
  }
  size = seq.length;
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (size == 1) return b0;
  char32_t cp = b0 & (size == 2 ? 0x1F : size == 3 ? 0x0F : 0x07);
  for (size_t i = 1; i < size; ++i) cp = (cp << 6) | (static_cast<uint8_t>(s[i]) & 0x3F);
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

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

bool is_valid_utf8(std::string_view s) {
  Utf8Validator v;
  v.feed(s);
  return v.finish();
}

std::string lossy_utf8_per_byte(std::string_view s) { return well_formed(s, /*per_subpart=*/false); }

std::string lossy_utf8_per_subpart(std::string_view s) { return well_formed(s, /*per_subpart=*/true); }

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t n;
    if (!is_unicode_space(decode_utf8(text.substr(begin), n))) break;
    begin += n;
  }
  size_t end = begin;  // one past the last character that is not white space
  size_t i = begin;
  while (i < text.size()) {
    size_t n;
    const bool space = is_unicode_space(decode_utf8(text.substr(i), n));
    i += n;
    if (!space) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace vel
