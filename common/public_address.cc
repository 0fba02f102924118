#include "public_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <string>

namespace vel {
namespace {

struct Address {
  bool v4 = false;                        // IPv4, or IPv4-mapped IPv6
  std::array<unsigned char, 16> bytes{};  // an IPv4 address uses the first 4
};

Address from_v4(const void* p) {
  Address a;
  a.v4 = true;
  std::memcpy(a.bytes.data(), p, 4);
  return a;
}

Address from_v6(const unsigned char* p) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  Address a;
  a.v4 = std::memcmp(p, kMapped, 12) == 0;
  if (a.v4) {
    std::memcpy(a.bytes.data(), p + 12, 4);
  } else {
    std::memcpy(a.bytes.data(), p, 16);
  }
  return a;
}

bool allowed(const Address& a) {
  const auto& b = a.bytes;
  if (a.v4) {
    const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    const bool refused = unspecified || broadcast || b[0] == 127 || (b[0] & 0xf0) == 0xe0 ||
                         (b[0] == 169 && b[1] == 254) || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
                         (b[0] == 192 && b[1] == 168);
    return !refused;
  }
  static const unsigned char kZero[16] = {};
  const bool unspecified = std::memcmp(b.data(), kZero, 16) == 0;
  const bool loopback = std::memcmp(b.data(), kZero, 15) == 0 && b[15] == 1;
  const bool refused = unspecified || loopback || b[0] == 0xff || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) ||
                       (b[0] & 0xfe) == 0xfc;
  return !refused;
}

}  // namespace

bool public_unicast(const struct sockaddr* addr, socklen_t len) {
  if (addr == nullptr) return false;
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    return allowed(from_v4(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr));
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    return allowed(from_v6(reinterpret_cast<const unsigned char*>(&in6->sin6_addr)));
  }
  return false;
}

bool public_unicast_text(std::string_view ip) {
  const std::string text(ip);
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return allowed(from_v4(buf));
  return inet_pton(AF_INET6, text.c_str(), buf) == 1 && allowed(from_v6(buf));
}

}  // namespace vel
