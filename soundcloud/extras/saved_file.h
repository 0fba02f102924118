// Files the service writes for the host (bookmarks, lyrics, cover art).
//
// Each is replaced whole: the new contents go into a temporary file beside the target, forced to
// storage, which then replaces the target with one rename. The host sees the previous file or the
// complete new one, never a part. Cover art and lyrics name their temporary file after the whole target
// name ("now.jpg" -> "now.jpg.writing"), so two targets that differ only in their extension never
// share one; the bookmarks file keeps its own fixed name ("bookmarks.json" -> "bookmarks.writing").
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace vel::soundcloud {

enum class SavedFileKind {
  shared,      // cover art, lyrics: the default permission bits (0666) less the umask
  owner_only,  // the bookmarks: mode 0600
};

// The temporary file of `target`.
std::string writing_path(const std::string& target, SavedFileKind kind);

// The process's file-creation mask, read without changing it (022 when it cannot be read).
mode_t current_umask();

// True when the target now holds `data`. On failure the target is as it was.
bool save_service_file(const std::string& target, std::string_view data, SavedFileKind kind);

}  // namespace vel::soundcloud
