#include "resolve/remote.h"

#include <arpa/inet.h>
#include <cstring>

#include "resolve/ascii.h"
#include "resolve/url.h"

namespace mvw {
namespace {

// True for a loopback, private, unspecified or link-local unicast IPv4 address.
bool refusedV4(const unsigned char a[4]) {
  if (a[0] == 127) return true;                                   // loopback
  if (a[0] == 10) return true;                                    // 10/8
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;            // 172.16/12
  if (a[0] == 192 && a[1] == 168) return true;                    // 192.168/16
  if (a[0] == 169 && a[1] == 254) return true;                    // link-local
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return true;  // unspecified
  return false;
}

bool refusedV6(const unsigned char a[16]) {
  static const unsigned char kZero[16] = {};
  static const unsigned char kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a, kV4Mapped, 12) == 0) return refusedV4(a + 12);
  if (std::memcmp(a, kZero, 16) == 0) return true;                            // unspecified
  if (std::memcmp(a, kZero, 15) == 0 && a[15] == 1) return true;              // loopback
  if ((a[0] & 0xFE) == 0xFC) return true;                                     // fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;                     // fe80::/10
  return false;
}

}  // namespace

bool validRemote(const std::string& text) {
  const auto u = parseUrl(text);
  if (!u || u->scheme != "https" || u->hasUser) return false;
  const std::string host = asciiLower(u->hostname());
  if (host.empty()) return false;
  if (host == "localhost" || host.ends_with(".local")) return false;
  unsigned char addr[16];
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) return !refusedV4(addr);
  // An IPv6 literal may carry a zone ("fe80::1%eth0"); the address is tested without it.
  const std::string bare = host.substr(0, host.find('%'));
  if (inet_pton(AF_INET6, bare.c_str(), addr) == 1) return !refusedV6(addr);
  // A host name holds no character that no host may hold (the URL Standard's forbidden domain code
  // points): such a link could only fail later, at connect time.
  for (char c : host) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
    switch (c) {
      case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
      case ']': case '^': case '|':
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace mvw
