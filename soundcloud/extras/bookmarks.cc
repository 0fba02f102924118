/*
 * Answers the favorite commands from a JSON file that is read anew for each one, so no list is
 * held in memory between commands. A command's uri is checked first, then the file is read and
 * filtered into a list. A save removes the uri from that list, appends it again if wanted, moves a
 * damaged file aside and writes the whole list back. A check stops after the reading. The event is
 * emitted last, from the state that the work returned.
 */
#include "extras/bookmarks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "catalog/json_fields.h"
#include "catalog/track_item.h"
#include "extras/saved_file.h"
#include "loop/command_line.h"
#include "loop/events.h"
#include "loop/service_config.h"
#include "loop/tasks.h"

namespace vel::soundcloud {
namespace {

// The whole file, or nothing when it cannot be read or holds more than `limit` bytes. Opened without
// blocking, so a FIFO in the file's place cannot stall the command loop.
struct FileRead {
  // An empty file gives an empty string here, not nullopt, so it counts as read and fails later,
  // in the parse.
  std::optional<std::string> data;
  bool missing = false;  // no file at the path
  bool regular = false;  // a regular file is at the path
};
FileRead read_file_bounded(const std::string& path, uint64_t limit) {
  FileRead out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    struct stat st;
    // errno is taken before lstat runs, which could overwrite it.
    out.missing = errno == ENOENT;
    // A file that exists but may not be opened still counts as regular, so it is later reported as
    // damaged. lstat does not follow a symbolic link, so a link that cannot be opened does not
    // count.
    out.regular = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    return out;
  }
  struct stat st;
  out.regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // An oversized file is refused before any of it is read; `regular` stays true, which marks it as
  // damaged.
  if (out.regular && static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return out;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The size is checked again while reading, since the file may have grown since fstat and
    // something that is not a regular file skipped the first check.
    if (data.size() > limit) {
      ::close(fd);
      return out;
    }
  }
  ::close(fd);
  out.data = std::move(data);
  return out;
}

std::string text_member(const json& command, const char* key) {
  return cut_to_chars(string_member(command, key).value_or(""), kMaxBookmarkTextChars);
}

bool has_uri(const json& element, const std::string& uri) {
  auto it = element.find("uri");
  return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == uri;
}

}  // namespace

std::vector<json> load_bookmarks_from(const std::optional<std::string>& path) {
  return read_bookmarks_file(path).list;
}

LoadedBookmarks read_bookmarks_file(const std::optional<std::string>& path) {
  LoadedBookmarks loaded;
  // `damaged` stays false without a path; apply_favorite relies on this when it dereferences the
  // path of a damaged file.
  if (!path) return loaded;
  FileRead file = read_file_bounded(*path, kMaxBookmarksFileBytes);
  auto value = file.data ? parse_command(*file.data) : std::nullopt;
  if (!value || !value->is_array()) {
    loaded.damaged = file.regular && !file.missing;
    return loaded;
  }
  for (auto& element : *value) {
    // An unusable element is skipped on its own and does not make the file damaged.
    if (!element.is_object()) continue;
    auto uri = element.find("uri");
    if (uri == element.end() || !uri->is_string() || !is_track_uri(uri->get_ref<const std::string&>())) continue;
    loaded.list.push_back(std::move(element));
    if (loaded.list.size() == kMaxBookmarks) break;
  }
  return loaded;
}

std::string damaged_bookmarks_path(const std::string& path) { return path + ".damaged"; }

Result<> save_bookmarks(const std::optional<std::string>& path, const std::vector<json>& list) {
  if (!path) return Failure{"credentials_save_failed"};
  std::string text;
  append_json(text, json(list));
  // The reader refuses a file over the limit and would take it for an empty list.
  if (text.size() > kMaxBookmarksFileBytes) return Failure{"bookmarks_full"};
  if (!save_service_file(*path, text, SavedFileKind::owner_only)) return Failure{"credentials_save_failed"};
  return {};
}

// The cut falls just before the first character too many. For "abc" and 2, "a" and "b" raise the
// count to 2, then "c" finds it equal to the limit and the text ends at byte 2.
std::string cut_to_chars(const std::string& text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Every byte that is not a continuation byte starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == max_chars) return text.substr(0, i);
  }
  return text;
}

json bookmark_from_command(const json& command, const std::string& uri) {
  uint64_t value = non_negative_integer_member(command, "duration_ms").value_or(0);
  // Capped before the cast, so a large value cannot wrap: 3000000000 becomes 2147483647.
  uint32_t duration = value > kMaxDurationMs ? kMaxDurationMs : static_cast<uint32_t>(value);
  return json{{"album", text_member(command, "album")},
              {"artist", text_member(command, "artist")},
              {"cover", text_member(command, "cover")},
              {"duration_ms", duration},
              {"id", uri},
              {"permalink", text_member(command, "permalink")},
              {"title", text_member(command, "title")},
              {"uploader", text_member(command, "uploader")},
              {"uri", uri}};
}

Result<FavoriteState> apply_favorite(const std::optional<std::string>& path, const json& command, bool save) {
  auto uri = string_member(command, "uri");
  if (!uri || !is_track_uri(*uri)) return Failure{"track_invalid"};
  FavoriteState outcome;
  outcome.uri = std::move(*uri);
  LoadedBookmarks loaded = read_bookmarks_file(path);
  std::vector<json>& list = loaded.list;
  if (save) {
    // Runs before the size check, so saving a uri again in a list of 500 leaves 499 and fits. The
    // new entry then goes to the end.
    std::erase_if(list, [&](const json& element) { return has_uri(element, outcome.uri); });
    // Without a true "saved" the removal above is the whole change.
    if (true_member(command, "saved")) {
      if (list.size() >= kMaxBookmarks) return Failure{"bookmarks_full"};
      list.push_back(bookmark_from_command(command, outcome.uri));
    }
    // A file that could not be read is kept aside rather than replaced by what was read of it.
    if (loaded.damaged && ::rename(path->c_str(), damaged_bookmarks_path(*path).c_str()) != 0)
      return Failure{"credentials_save_failed"};
    Result<> saved = save_bookmarks(path, list);
    if (!saved.ok()) return saved.failure();
  }
  // After a save this looks through the list just written; for a check, through what was read,
  // where an unreadable file answers false.
  for (const auto& element : list)
    if (has_uri(element, outcome.uri)) outcome.saved = true;
  return outcome;
}

Result<> handle_favorite(const json& command, bool save, const ServiceConfig& config) {
  Result<FavoriteState> outcome = apply_favorite(config.bookmarks_path, command, save);
  if (!outcome.ok()) return outcome.failure();
  // Reached only after the file work has succeeded, so the host never sees a "saved" state that
  // was not stored.
  json event = echo_event("favorite", command);
  event["saved"] = outcome->saved;
  event["local"] = true;
  emit_event(event);
  return {};
}

}  // namespace vel::soundcloud
