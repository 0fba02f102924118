// The user's saved tracks, kept by the service itself in "bookmarks.json" beside the credentials path
// (nothing is sent to SoundCloud).
//
// The file is a compact JSON array of track-item objects, oldest first, at most 500 of them and at most
// 2 MiB of text. Reading never fails: a missing, damaged or oversized file reads as an empty list. The
// next save does not destroy such a file: a file that is there but cannot be read as a list is first
// moved aside to "bookmarks.json.damaged". A save whose text would be more than the reader accepts is
// refused and the file stays as it is, so a list can never grow into one that reads as empty. Saving
// goes through "bookmarks.writing" with mode 0600, forced to storage before the rename, so a reader
// sees the old list or the new one, whole.
//
// "favorite" and "check_favorite" run on the command loop itself, one at a time, and are the only
// writers; the catalog's "saved_tracks" page only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "loop/result.h"

namespace vel::soundcloud {

using json = nlohmann::json;

inline constexpr size_t kMaxBookmarks = 500;
inline constexpr uint64_t kMaxBookmarksFileBytes = 2097152;
inline constexpr size_t kMaxBookmarkTextChars = 500;

// The file lies at the service configuration's `bookmarks_path` (`bookmarks_path_for`).

// The stored bookmarks: objects whose "uri" is a track uri, in file order, at most 500, each whole.
std::vector<json> load_bookmarks_from(const std::optional<std::string>& path);

struct LoadedBookmarks {
  std::vector<json> list;
  // A regular file is at the path but could not be read as a list (unreadable, over 2 MiB, not a JSON
  // array). A missing file is not damaged.
  bool damaged = false;
};
LoadedBookmarks read_bookmarks_file(const std::optional<std::string>& path);

// Where a damaged file is kept: the file's own path plus ".damaged".
std::string damaged_bookmarks_path(const std::string& path);

// Writes the list through the temporary file. Fails with "bookmarks_full" when its text would be more
// than kMaxBookmarksFileBytes (nothing is written), with "credentials_save_failed" on any other failure
// (also without a path).
Result<> save_bookmarks(const std::optional<std::string>& path, const std::vector<json>& list);

// The bookmark a "favorite" command stores for `uri`.
json bookmark_from_command(const json& command, const std::string& uri);

// `text` cut to its first `max_chars` Unicode characters (well-formed UTF-8 expected).
std::string cut_to_chars(const std::string& text, size_t max_chars);

struct FavoriteState {
  std::string uri;
  bool saved = false;  // whether the uri is in the list now
};

// The work of "favorite" (save = true) and "check_favorite" on the file at `path`, without any event.
// Fails with "track_invalid", "bookmarks_full" or "credentials_save_failed".
Result<FavoriteState> apply_favorite(const std::optional<std::string>& path, const json& command, bool save);

}  // namespace vel::soundcloud
