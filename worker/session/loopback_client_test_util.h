// Plain-socket HTTP client steps for tests of the loopback servers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace mvw::testutil {

// A connection to 127.0.0.1:`port`, or -1.
inline int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void sendText(int fd, const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// What the server sends until it closes, `limit` bytes have come, or nothing came for `idleMs`.
inline std::string readAll(int fd, size_t limit = 1 << 20, int idleMs = 5000) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, idleMs) <= 0) break;
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One request on a new connection and the whole reply.
inline std::string exchange(uint16_t port, const std::string& request) {
  int fd = connectTo(port);
  if (fd < 0) return "<no connection>";
  sendText(fd, request);
  std::string out = readAll(fd);
  ::close(fd);
  return out;
}

}  // namespace mvw::testutil
