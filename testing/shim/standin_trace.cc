/*
 * Appends each formatted line to the file named in the environment, opening and closing it per
 * call so no descriptor is kept, and reads the clock and integer settings.
 */
#include "standin_trace.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace vel::standin {

void trace(const char* fmt, ...) {
  const char* path = std::getenv("VEL_STANDIN_TRACE");
  if (path == nullptr || path[0] == '\0') return;
  char line[2048];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the untruncated length, so a 3000-character line is cut to 2046 and the
  // newline replaces the terminator.
  if (n > static_cast<int>(sizeof line) - 2) n = static_cast<int>(sizeof line) - 2;
  line[n++] = '\n';
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t w;
  do {
    w = write(fd, line, static_cast<size_t>(n));
  } while (w < 0 && errno == EINTR);
  close(fd);
}

long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long long knob(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  // Base 0 also accepts hex and octal, so "0x49" gives 73; text after the digits is ignored.
  long long n = std::strtoll(v, &end, 0);
  if (errno != 0 || end == v) return fallback;
  return n;
}

}  // namespace vel::standin
