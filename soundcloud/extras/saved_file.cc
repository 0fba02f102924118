#include "extras/saved_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "atomic_file.h"

namespace vel::soundcloud {

std::string writing_path(const std::string& target, SavedFileKind kind) {
  if (kind == SavedFileKind::owner_only) return std::filesystem::path(target).replace_extension("writing").string();
  return target + ".writing";
}

mode_t current_umask() {
  // umask() can only be read by setting it, which would race with other threads creating files; the
  // kernel reports it in the status file instead.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    try {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
    } catch (...) {
      break;
    }
  }
  return 022;
}

bool save_service_file(const std::string& target, std::string_view data, SavedFileKind kind) {
  AtomicWriteOptions options;
  options.mode = kind == SavedFileKind::owner_only ? 0600 : 0666 & ~current_umask();
  options.sync = true;
  return replace_file(target, writing_path(target, kind), data, options).empty();
}

}  // namespace vel::soundcloud
