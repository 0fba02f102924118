/*
 * Matches a route string against the fixed name "speaker" and the prefix "plughw:" for two
 * libraries with different needs: one gets a name back, the other two numbers parsed from the
 * text.
 */
#include "route.h"

#include <cstring>

#include "numbers.h"

namespace vel::shim {

namespace {
constexpr char kPlughw[] = "plughw:";
constexpr size_t kPlughwLen = sizeof(kPlughw) - 1;
}  // namespace

const char* alsa_route(const char* route) {
  if (route == nullptr) return nullptr;
  if (std::strcmp(route, "speaker") == 0) return "default";
  if (std::strncmp(route, kPlughw, kPlughwLen) == 0) return route;
  return nullptr;
}

bool tiny_route(const char* route, uint32_t* card, uint32_t* device) {
  if (route == nullptr) return false;
  if (std::strcmp(route, "speaker") == 0) {
    *card = 0;
    *device = 0;
    return true;
  }
  if (std::strncmp(route, kPlughw, kPlughwLen) != 0) return false;
  const char* p = route + kPlughwLen;
  // Parsed into locals first, so a refused route leaves the caller's card and device as they were.
  uint32_t c = 0, d = 0;
  if (!read_digits(&p, 31, &c) || *p++ != ',') return false;
  // The text must end right after the device, which refuses "plughw:1,0x".
  if (!read_digits(&p, 31, &d) || *p != '\0') return false;
  *card = c;
  *device = d;
  return true;
}

}  // namespace vel::shim
