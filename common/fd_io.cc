/*
 * Repeats write, send or read until the requested length has moved. write_all and send_all share
 * the loop in put_all, which leaves the choice of system call to put_some; read_exact is the
 * matching loop for input.
 */
#include "fd_io.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vel {
namespace {

enum class How { write, send };

ssize_t put_some(int fd, const char* p, size_t n, How how) {
  if (how == How::write) return ::write(fd, p, n);
  ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
  if (r < 0 && errno == ENOTSOCK) r = ::write(fd, p, n);
  return r;
}

bool put_all(int fd, const void* data, size_t len, How how) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = put_some(fd, p, len, how);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero return sets no errno and repeating the call might never end, so it is reported as
    // EIO.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool write_all(int fd, const void* data, size_t len) { return put_all(fd, data, len, How::write); }

bool send_all(int fd, const void* data, size_t len) { return put_all(fd, data, len, How::send); }

bool read_exact(int fd, void* buf, size_t len) {
  char* p = static_cast<char*>(buf);
  while (len > 0) {
    const ssize_t n = ::read(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // Clears any stale value, so the caller can tell the end of input from a failed read.
      errno = 0;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace vel
