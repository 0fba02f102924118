/*
 * Writes an event as one line of JSON, appending to a single string throughout. Values are visited
 * by type, and arrays and objects recurse through appendJson until plain values are left. Control
 * characters inside strings are escaped, so the only raw newline is the one that ends the line.
 * Malformed UTF-8 and non-finite numbers are replaced rather than reported, so encoding has no
 * failure result.
 */
#include "event.h"

#include <charconv>
#include <cmath>

#include "utf8.h"

namespace mvw {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscapedByte(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // JSON allows these three unescaped; written as escapes, they leave no HTML markup
        // characters in the text.
        case '<':
        case '>':
        case '&': appendEscapedByte(out, c); break;
        default:
          if (c < 0x20) {
            appendEscapedByte(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n;
    const char32_t cp = vel::decode_utf8(s.substr(i), n);
    // One byte consumed means malformed input. A real U+FFFD takes three bytes in UTF-8 and is
    // copied unchanged below.
    if (cp == vel::kReplacementChar && n == 1) {
      out += "\\ufffd";
    } else if (cp == 0x2028) {
      // This and the next are line ends in older JavaScript, though plain characters in JSON.
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void appendJsonNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    // JSON has no text for these; the key still appears so the host sees it was set.
    out += "null";
    return;
  }
  // The shortest digits that read back to the same value, from the scientific form "d.ddde+XX".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = 0;
  // from_chars does not accept a leading plus, so it is stepped over; a minus is read as part of
  // the number.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  const double mag = std::fabs(d);
  // Very small and very large values keep an exponent: 1.5e-7 has the digits 15 and exp -7, and
  // comes out as 1.5e-7. Zero is kept out of this branch and takes the fixed form.
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) {
    if (negative) out += '-';
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (exp > 0 && a < 10) out += '0';  // "e+09"; a negative exponent has no leading zero
    out += std::to_string(a);
    return;
  }
  if (negative) out += '-';
  // Fixed notation: the decimal point goes after digit number exp + 1.
  const int point = exp + 1;
  // 0.05 arrives as 5e-02: point is -1, so one zero goes between "0." and the 5.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // 1500 arrives as 1.5e+03: point is 4 with two digits, so two zeros are added.
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // 12.5 arrives as 1.25e+01: point is 2, so the digits 125 split into 12 and 5.
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
}

// Writes the pairs in the container's own order and does not look for repeated keys.
template <typename Members>
void appendMembers(std::string& out, const Members& m) {
  out += '{';
  bool first = true;
  for (const auto& [key, item] : m) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, key);
    out += ':';
    appendJson(out, item);
  }
  out += '}';
}

void appendJson(std::string& out, const Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(int64_t i) const {
      char buf[24];
      const auto res = std::to_chars(buf, buf + sizeof buf, i);
      out.append(buf, res.ptr);
    }
    void operator()(uint64_t u) const {
      char buf[24];
      const auto res = std::to_chars(buf, buf + sizeof buf, u);
      out.append(buf, res.ptr);
    }
    void operator()(double d) const { appendJsonNumber(out, d); }
    void operator()(const std::string& s) const { appendJsonString(out, s); }
    void operator()(const Array& a) const {
      out += '[';
      bool first = true;
      for (const auto& item : a) {
        if (!first) out += ',';
        first = false;
        appendJson(out, item);
      }
      out += ']';
    }
    // std::map orders std::string keys by unsigned byte comparison, which is the order wanted.
    void operator()(const Object& o) const { appendMembers(out, o); }
    void operator()(const Record& r) const { appendMembers(out, r); }
  };
  std::visit(Visitor{out}, value.v);
}

std::string encodeEvent(const Event& event) {
  std::string line;
  line.reserve(256);
  appendMembers(line, event);
  line += '\n';
  return line;
}

}  // namespace mvw
