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

}  // namespace mvw
