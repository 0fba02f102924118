#include "atomic_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fd_io.h"
#include "sys_error.h"

namespace vel {

std::string replace_file(const std::string& target, const std::string& tmp, std::string_view data,
                         AtomicWriteOptions options) {
  // The temporary file is always made anew: a leftover (or anything else planted at its name, such as
  // a symbolic link) is removed first, and the open refuses to reuse or follow whatever appears there
  // in between.
  ::unlink(tmp.c_str());  // when this fails, the exclusive open below fails and says why
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
  if (fd < 0) return "open " + tmp + ": " + vel::errno_text(errno);
  auto fail_after_open = [&](const char* op, int err, bool opened) {
    if (opened) ::close(fd);
    ::unlink(tmp.c_str());
    return std::string(op) + " " + tmp + ": " + vel::errno_text(err);
  };
  // The umask may have taken bits from the requested mode; the new contents get exactly that mode.
  if (::fchmod(fd, options.mode) != 0) return fail_after_open("chmod", errno, true);
  if (!write_all(fd, data.data(), data.size())) return fail_after_open("write", errno, true);
  if (options.sync && ::fsync(fd) != 0) return fail_after_open("sync", errno, true);
  if (::close(fd) != 0) return fail_after_open("close", errno, false);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return "rename " + tmp + " " + target + ": " + vel::errno_text(err);
  }
  return "";
}

}  // namespace vel
