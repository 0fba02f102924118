// Stand-in for the display driver. `standin_disp_open` opens the "display device" (a descriptor on
// /dev/null); this library's `ioctl` answers the layer requests 0x47 and 0x49 on that descriptor
// and traces every entry it receives, and hands every other ioctl to the C library. Because the
// program links this library as a dependency, a preloaded library sits in front of it, exactly as
// in front of the real driver's ioctl path. Knob:
//   VEL_STANDIN_DISP_FAIL=1   layer requests fail with -1 (EINVAL)
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "standin_api.h"
#include "standin_trace.h"

using vel::standin::knob;
using vel::standin::trace;

namespace {

std::atomic<int> disp_fd{-1};

uint32_t u32(const uint8_t* e, unsigned off) {
  uint32_t v;
  std::memcpy(&v, e + off, 4);
  return v;
}

const StandinLayout* layout_for(unsigned long request) {
  for (const StandinLayout& l : kStandinLayouts) {
    if (l.request == request) return &l;
  }
  return nullptr;
}

}  // namespace

extern "C" {

int standin_disp_open(void) {
  int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  disp_fd.store(fd);
  trace("disp_open -> %d", fd);
  return fd;
}

int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  const StandinLayout* l = layout_for(request);
  if (l == nullptr || fd < 0 || fd != disp_fd.load()) {
    using Fn = int (*)(int, unsigned long, ...);
    auto next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "ioctl"));
    if (next == nullptr) {
      errno = ENOSYS;
      return -1;
    }
    return next(fd, request, arg);
  }
  uint64_t args[4] = {};
  if (arg != nullptr) std::memcpy(args, arg, sizeof args);
  std::string line;
  char buf[256];
  std::snprintf(buf, sizeof buf, "disp_ioctl req=0x%lx screen=%llu count=%llu", request,
                static_cast<unsigned long long>(args[0]), static_cast<unsigned long long>(args[2]));
  line = buf;
  const auto* entries = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(args[1]));
  for (uint64_t i = 0; entries != nullptr && i < args[2] && i < 16; ++i) {
    const uint8_t* e = entries + i * l->size;
    std::snprintf(buf, sizeof buf, " | ch=%u en=%u z=%u win=%d,%d,%u,%u buf=%ux%u crop=%dx%d", u32(e, l->channel),
                  e[l->enable], e[l->z], static_cast<int32_t>(u32(e, l->win_x)), static_cast<int32_t>(u32(e, l->win_y)),
                  u32(e, l->win_w), u32(e, l->win_h), u32(e, l->buf_w), u32(e, l->buf_h),
                  static_cast<int32_t>(u32(e, l->crop_w + 4)), static_cast<int32_t>(u32(e, l->crop_h + 4)));
    line += buf;
  }
  int r = knob("VEL_STANDIN_DISP_FAIL", 0) != 0 ? -1 : 0;
  trace("%s -> %d", line.c_str(), r);
  if (r < 0) errno = EINVAL;
  return r;
}

}  // extern "C"
