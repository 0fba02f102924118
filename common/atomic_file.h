// Whole-file replacement through a temporary file and one rename.
//
// Files that another process polls (a player's control and status lines, the service's saved files)
// must never be seen half-written: the new contents go into a temporary file beside the target, which
// then replaces the target with one atomic rename. A reader sees the old file or the new one, whole.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace vel {

struct AtomicWriteOptions {
  mode_t mode = 0600;  // permission of the new file
  bool sync = false;   // force the data to storage before the rename
};

// Writes `data` into `tmp` and renames `tmp` over `target`. `tmp` is created anew: whatever stands
// at that name first (a leftover file, a symbolic link) is removed, and the file is opened
// exclusively without following links, so nothing planted there can redirect the write. Returns the
// empty string on success, else a text that names the failing file and the system's reason, such as
// "open /dir/control.tmp: no such file or directory". On failure the target is left as it was and
// the temporary file is removed.
std::string replace_file(const std::string& target, const std::string& tmp, std::string_view data,
                         AtomicWriteOptions options = {});

}  // namespace vel
