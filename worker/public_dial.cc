/*
 * Decides from the bytes of an address whether the worker may connect to it. Both entry points,
 * socket address and text, bring the address into one Address form and pass it to allowed, which
 * refuses it as soon as one range test matches. Unreadable text and other address families are
 * refused too.
 */
#include "public_dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <string>


namespace mvw {

const char kNoPublicAddress[] = "Video host has no public address";

namespace {

struct Address {
  bool v4 = false;
  std::array<unsigned char, 16> b{};  // v4 uses the first 4 bytes
};

Address fromV6(const unsigned char* p) {
  Address a;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(p, mapped, 12) == 0) {
    a.v4 = true;
    std::memcpy(a.b.data(), p + 12, 4);
  } else {
    std::memcpy(a.b.data(), p, 16);
  }
  return a;
}

bool parseIp(std::string_view text, Address* out) {
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    out->v4 = true;
    std::memcpy(out->b.data(), buf, 4);
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    *out = fromV6(buf);
    return true;
  }
  return false;
}

bool isLoopback(const Address& a) {
  if (a.v4) return a.b[0] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.b.data(), one, 16) == 0;
}

bool isUnspecified(const Address& a) {
  size_t n = a.v4 ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    if (a.b[i] != 0) return false;
  }
  return true;
}

bool isPrivate(const Address& a) {
  if (a.v4) {
    return a.b[0] == 10 || (a.b[0] == 172 && (a.b[1] & 0xf0) == 16) || (a.b[0] == 192 && a.b[1] == 168);
  }
  return (a.b[0] & 0xfe) == 0xfc;
}

bool isLinkLocalUnicast(const Address& a) {
  if (a.v4) return a.b[0] == 169 && a.b[1] == 254;
  // fe80::/10 fixes ten bits: the whole first byte and the top two of the second.
  return a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0x80;
}

bool isMulticast(const Address& a) {
  if (a.v4) return (a.b[0] & 0xf0) == 0xe0;
  return a.b[0] == 0xff;
}

bool isBroadcast(const Address& a) {
  return a.v4 && a.b[0] == 255 && a.b[1] == 255 && a.b[2] == 255 && a.b[3] == 255;
}

bool allowed(const Address& a) {
  return !isUnspecified(a) && !isLoopback(a) && !isMulticast(a) && !isLinkLocalUnicast(a) &&
         !isBroadcast(a) && !isPrivate(a);
}

}  // namespace

bool dialAllowed(const struct sockaddr* addr, socklen_t len) {
  if (addr == nullptr) return false;
  // The length is tested before the address bytes are copied, so a structure too short for its
  // family is refused.
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    Address a;
    a.v4 = true;
    std::memcpy(a.b.data(), &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
    return allowed(a);
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    return allowed(fromV6(reinterpret_cast<const unsigned char*>(&in6->sin6_addr)));
  }
  return false;
}

bool dialAllowedText(std::string_view ip) {
  Address a;
  return parseIp(ip, &a) && allowed(a);
}

}  // namespace mvw
