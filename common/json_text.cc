/*
 * Appends strings, doubles and integers to a caller's buffer as JSON, and measures how deeply a
 * JSON text nests without parsing it. A double is first reduced by shortest_decimal to its digits
 * and the place of its point; append_json_double then chooses plain or exponent notation, and
 * append_fixed or append_exponent lays the digits out.
 */
#include "json_text.h"

#include <charconv>
#include <cmath>

#include "utf8.h"

namespace vel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_escaped_byte(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// The shortest digits that read back to `d`, without sign or point; the decimal point goes after
// digit number `point` (counted from 1, so 0 or less means "0." and -point zeros come first).
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// Needs a finite value, since "inf" and "nan" have no exponent to find. For 1234.5 to_chars gives
// 1.2345e+03, hence digits "12345" and point 4; zero gives "0" and point 1.
ShortestDecimal shortest_decimal(double d) {
  // From the scientific form "-d.ddde+XX", which to_chars gives with the shortest digits.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  ShortestDecimal out;
  out.negative = !sci.empty() && sci[0] == '-';
  if (out.negative) sci.remove_prefix(1);
  const size_t e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  int exp10 = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  out.point = exp10 + 1;
  return out;
}

// Digits "5" with point -2 give 0.005, "12345" with point 4 give 1234.5, and "12" with point 4 are
// padded to 1200, or to 1200.0 when `pointed` is set.
void append_fixed(std::string& out, const ShortestDecimal& n, bool pointed) {
  const int len = static_cast<int>(n.digits.size());
  if (n.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n.point), '0');
    out += n.digits;
  } else if (n.point >= len) {
    out += n.digits;
    out.append(static_cast<size_t>(n.point - len), '0');
    if (pointed) out += ".0";
  } else {
    out.append(n.digits, 0, static_cast<size_t>(n.point));
    out += '.';
    out.append(n.digits, static_cast<size_t>(n.point), std::string::npos);
  }
}

// One digit stands before the point, so the exponent is point - 1: for 1e21, with point 22, this
// writes 1e+21 when `signed_exponent` is set and 1e21 otherwise.
void append_exponent(std::string& out, const ShortestDecimal& n, bool signed_exponent) {
  out += n.digits[0];
  if (n.digits.size() > 1) {
    out += '.';
    out.append(n.digits, 1, std::string::npos);
  }
  out += 'e';
  const int exp = n.point - 1;
  if (!signed_exponent) {
    out += std::to_string(exp);
    return;
  }
  out += exp < 0 ? '-' : '+';
  const int a = exp < 0 ? -exp : exp;
  if (exp > 0 && a < 10) out += '0';  // "e+09"; a negative exponent has no leading zero
  out += std::to_string(a);
}

}  // namespace

void append_json_string(std::string& out, std::string_view s, const JsonTextFormat& format) {
  // With neither option set, bytes from 0x80 up are copied one at a time without being decoded.
  const bool check_utf8 = format.escape_markup || format.replace_ill_formed;
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control characters
    // below.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 && check_utf8) {
      size_t n;
      const char32_t cp = decode_utf8(s.substr(i), n);
      // The length tells an ill-formed byte from a U+FFFD really present in the text, which takes
      // three bytes and is copied as it stands.
      if (cp == kReplacementChar && n == 1 && format.replace_ill_formed) {
        out += "\\ufffd";
      } else if ((cp == 0x2028 || cp == 0x2029) && format.escape_markup) {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&':
        if (format.escape_markup) {
          append_escaped_byte(out, c);
        } else {
          out += static_cast<char>(c);
        }
        break;
      default:
        if (c < 0x20) {
          append_escaped_byte(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void append_json_double(std::string& out, double d, JsonDoubleForm form) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  const ShortestDecimal n = shortest_decimal(d);
  if (n.negative) out += '-';
  bool fixed;
  if (form == JsonDoubleForm::bare) {
    const double mag = std::fabs(d);
    fixed = mag == 0 || (mag >= 1e-6 && mag < 1e21);
  } else {
    // The forms differ for small values: 1e-6 has point -5 and is written 1e-6 here, but 0.000001
    // in the bare form. Both turn to an exponent at 1e21.
    fixed = n.point > -5 && n.point <= 21;
  }
  if (fixed) {
    append_fixed(out, n, form == JsonDoubleForm::pointed);
  } else {
    append_exponent(out, n, form == JsonDoubleForm::bare);
  }
}

void append_json_integer(std::string& out, int64_t i) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room; it adds no terminator, hence the append up to res.ptr.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

void append_json_integer(std::string& out, uint64_t u) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, res.ptr);
}

// Works in one pass without recursion, so deep input costs no stack. With max_depth 2, [[1]]
// passes and [[[1]]] fails at its third bracket. Brackets inside strings do not count. Only depth
// is judged: true does not mean that the text is valid JSON.
bool json_nesting_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is, ends nothing
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace vel
