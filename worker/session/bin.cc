/*
 * Joins the name to each directory in list order and returns the first path whose stat result
 * passes, so the order decides between several copies.
 */
#include "session/bin.h"

#include <sys/stat.h>

namespace mvw {

bool executable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::string binIn(const std::string& name, const char* const* dirs, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // No separator is added, so each entry of `dirs` must end in "/".
    std::string path = std::string(dirs[i]) + name;
    if (executable(path)) return path;
  }
  return "";
}

std::string bin(const std::string& name) {
  static const char* const kDirs[] = {"bin/tg5040/", "bin/", "/usr/trimui/bin/", "/usr/bin/"};
  return binIn(name, kDirs, sizeof kDirs / sizeof kDirs[0]);
}

}  // namespace mvw
