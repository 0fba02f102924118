// Files the service writes for the host (bookmarks, lyrics, cover art).
//
// Each is replaced whole: the new contents go into a temporary file beside the target, named like the
// target with its extension replaced by "writing" ("bookmarks.json" -> "bookmarks.writing", "cover" ->
// "cover.writing"), which then replaces the target with one rename. The host sees the previous file or
// the complete new one, never a part.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace vel::soundcloud {

std::string writing_path(const std::string& target);

// The process's file-creation mask, read without changing it (022 when it cannot be read).
mode_t current_umask();

enum class SavedFileKind {
  shared,   // the default permission bits (0666) less the umask; not forced to storage
  owner_only, // mode 0600, forced to storage before the rename (the bookmarks)
};

// True when the target now holds `data`. On failure the target is as it was.
bool save_service_file(const std::string& target, std::string_view data, SavedFileKind kind);

}  // namespace vel::soundcloud
