// ASCII case mapping for protocol texts (header names, schemes, hosts, codec labels), where Unicode
// rules must not apply.
#pragma once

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

}  // namespace mvw
