// ASCII rules for protocol texts (header names, schemes, hosts, codec labels, numbers in headers,
// queries and replies), where Unicode rules must not apply: case mapping, trimming, decimal numbers.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace mvw {

inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `s` without ASCII white space (space, tab, CR, LF, VT, FF) at either end.
inline std::string asciiTrim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  size_t a = 0, b = s.size();
  while (a < b && space(s[a])) ++a;
  while (b > a && space(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

// Reads a base-10 signed 64-bit number: an optional sign, then at least one digit and nothing else
// (no white space). False, leaving `out` as it is, for any other text or a number out of range.
inline bool parseInt64(std::string_view s, int64_t& out) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  // from_chars reads a "-" but not a "+".
  const char* first = s.data() + (s.front() == '+' ? 1 : 0);
  int64_t value = 0;
  const auto res = std::from_chars(first, s.data() + s.size(), value);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return false;
  out = value;
  return true;
}

}  // namespace mvw
