/*
 * Keeps favourite tracks in a JSON array file and answers commands that query or change them.
 * handle_favorite finds the path, apply_favorite loads the list, edits it and writes it back when
 * asked, and the outcome becomes either a failure code or an emitted event. No list is held in
 * memory between calls, so each command works from the file as it is then. Without a usable path a
 * query finds no bookmark and a save fails.
 */
#include "bookmarks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "command_line.h"
#include "events.h"
#include "json_fields.h"
#include "saved_file.h"
#include "service_config.h"
#include "tasks.h"
#include "track_item.h"
#include "utf8.h"

namespace vel::soundcloud {
namespace {

// The whole file, or nothing when it cannot be read or holds more than `limit` bytes. Opened without
// blocking, so a FIFO in the file's place cannot stall the command loop.
std::optional<std::string> read_file_bounded(const std::string& path, uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried; any other error drops what was read, including
    // EAGAIN from a FIFO whose writer has sent nothing yet.
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked after each block, so at most 65536 bytes beyond the limit are ever held.
    if (data.size() > limit) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return data;
}

std::string text_member(const json& command, const char* key) {
  return cut_to_chars(string_member(command, key).value_or(""), kMaxBookmarkTextChars);
}

// The type test must come before get_ref, which throws when the value is not a string.
bool has_uri(const json& element, const std::string& uri) {
  auto it = element.find("uri");
  return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == uri;
}

}  // namespace

std::optional<std::string> bookmarks_path() {
  const char* credentials = std::getenv("VEL_SOUNDCLOUD_CREDENTIALS");
  if (credentials == nullptr || !is_valid_utf8(credentials)) return std::nullopt;
  return path_beside(credentials, "bookmarks.json");
}

std::vector<json> load_bookmarks() { return load_bookmarks_from(bookmarks_path()); }

std::vector<json> load_bookmarks_from(const std::optional<std::string>& path) {
  std::vector<json> list;
  if (!path) return list;
  struct stat st;
  // Skips reading a file already known to be too big; the limit in read_file_bounded still
  // matters, since the file can grow after stat.
  if (::stat(path->c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxBookmarksFileBytes) return list;
  auto data = read_file_bounded(*path, kMaxBookmarksFileBytes);
  if (!data) return list;
  auto value = parse_command(*data);
  if (!value || !value->is_array()) return list;
  for (auto& element : *value) {
    if (!element.is_object()) continue;
    auto uri = element.find("uri");
    if (uri == element.end() || !uri->is_string() || !is_track_uri(uri->get_ref<const std::string&>())) continue;
    // Elements are kept whole, so keys this code does not know survive the next save. Invalid ones
    // are skipped and do not count towards kMaxBookmarks.
    list.push_back(std::move(element));
    if (list.size() == kMaxBookmarks) break;
  }
  return list;
}

bool save_bookmarks(const std::optional<std::string>& path, const std::vector<json>& list) {
  if (!path) return false;
  std::string text;
  append_json(text, json(list));
  return save_service_file(*path, text, SavedFileKind::owner_only);
}

// Counts UTF-8 characters, not bytes, and cuts only where a character starts. With max_chars 2,
// the bytes 61 C3 A9 62 are cut at index 3, so the two-byte character stays complete.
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
  // Compared in 64 bits before the cast; narrowed first, 4294967297 would become 1.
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

FavoriteOutcome apply_favorite(const std::optional<std::string>& path, const json& command, bool save) {
  FavoriteOutcome outcome;
  auto uri = command.is_object() ? command.find("uri") : command.end();
  if (!command.is_object() || uri == command.end() || !uri->is_string() ||
      !is_track_uri(uri->get_ref<const std::string&>())) {
    outcome.failure = "track_invalid";
    return outcome;
  }
  outcome.uri = uri->get<std::string>();
  std::vector<json> list = load_bookmarks_from(path);
  if (save) {
    // Removing first lets a track already in a full list be saved again, as its slot is free by
    // the time of the size test; it then moves to the end. Duplicates of the track go too.
    std::erase_if(list, [&](const json& element) { return has_uri(element, outcome.uri); });
    if (true_member(command, "saved")) {
      if (list.size() >= kMaxBookmarks) {
        // Returning before save_bookmarks leaves the file unchanged.
        outcome.failure = "bookmarks_full";
        return outcome;
      }
      list.push_back(bookmark_from_command(command, outcome.uri));
    }
    if (!save_bookmarks(path, list)) {
      outcome.failure = "credentials_save_failed";
      return outcome;
    }
  }
  // Takes the answer from the list after the edit, so a removal reports false and a query reports
  // what was loaded.
  for (const auto& element : list)
    if (has_uri(element, outcome.uri)) outcome.saved = true;
  return outcome;
}

std::optional<std::string> handle_favorite(const json& command, bool save) {
  FavoriteOutcome outcome = apply_favorite(bookmarks_path(), command, save);
  if (outcome.failure) return outcome.failure;
  json event = echo_event("favorite", command);
  event["saved"] = outcome.saved;
  event["local"] = true;
  emit_event(event);
  return std::nullopt;
}

}  // namespace vel::soundcloud
