#include "utf8.h"

namespace vel {

char32_t decodeUtf8(std::string_view s, size_t& size) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacementChar;
  }
  if (s.size() < need + 1) return kReplacementChar;
  for (size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kReplacementChar;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacementChar;
  size = need + 1;
  return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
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

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    if (decodeUtf8(s.substr(i), n) == kReplacementChar && n == 1 &&
        static_cast<unsigned char>(s[i]) >= 0x80) {
      return false;
    }
    i += n;
  }
  return true;
}

std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    size_t n;
    const char32_t cp = decodeUtf8(s.substr(i), n);
    if (cp == kReplacementChar && n == 1) {
      appendUtf8(out, kReplacementChar);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n;
    if (!isUnicodeSpace(decodeUtf8(s.substr(begin), n))) break;
    begin += n;
  }
  size_t end = begin;  // one past the last character that is not white space
  size_t i = begin;
  while (i < s.size()) {
    size_t n;
    const bool space = isUnicodeSpace(decodeUtf8(s.substr(i), n));
    i += n;
    if (!space) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace vel
