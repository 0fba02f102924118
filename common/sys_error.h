// The system's text for an errno value, written the way error texts of this system read:
// lower case first letter, as in "open /x/control.tmp: no such file or directory".
#pragma once

#include <cstring>
#include <string>

namespace vel {

inline std::string errno_text(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace vel
