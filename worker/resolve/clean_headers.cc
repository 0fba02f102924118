/*
 * Builds a fresh header map by searching the given one for each passed name and storing acceptable
 * values under the fixed spelling.
 */
#include "resolve/clean_headers.h"

#include "resolve/ascii.h"

namespace mvw {

const char kUserAgent[] = "Mozilla/5.0 (X11; Linux aarch64) AppleWebKit/537.36 Chrome/130.0 Safari/537.36";

HeaderMap cleanHeaders(const HeaderMap& given) {
  static const char* const kPassed[] = {"User-Agent", "Referer", "Origin", "Accept", "Accept-Language"};
  HeaderMap out;
  // Set first, so a refused or absent value leaves the default standing.
  out["User-Agent"] = kUserAgent;
  for (const char* name : kPassed) {
    const std::string lowered = asciiLower(name);
    for (const auto& [key, value] : given) {
      if (asciiLower(key) != lowered) continue;
      if (value.size() >= 2048 || value.find_first_of("\r\n") != std::string::npos) continue;
      // When keys differ only in case, the last acceptable one in map order wins: "user-agent"
      // overrides "User-Agent".
      out[name] = value;
    }
  }
  return out;
}

}  // namespace mvw
