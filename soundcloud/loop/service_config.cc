/*
 * Builds the service's configuration from environment variables, with defaults for some of them.
 * The cache directory and the bookmarks file are placed beside the credentials file by splitting
 * its path into components and replacing the last name. Some values must be valid UTF-8 and count
 * as unset otherwise, while others are taken byte for byte. A variable set to an empty string
 * still counts as set.
 */
#include "loop/service_config.h"

#include <cstdlib>
#include <vector>

#include "utf8.h"

namespace vel::soundcloud {
namespace {

struct Component {
  // Borrows from the path given to components(), which must outlive it.
  std::string_view text;
  size_t end;  // offset just past the component in the whole path
};

// The path's components the way a path library sees them: empty pieces and "." are skipped except a
// leading "." of a relative path.
std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  size_t i = 0;
  bool first = true;
  // i may equal the size after a trailing slash; that last piece is empty and is skipped, so
  // "a/b/" yields "a" and "b".
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view piece = path.substr(i, end - i);
    bool leading_dot = first && piece == "." && !path.empty() && path[0] != '/';
    if (!piece.empty() && (piece != "." || leading_dot)) out.push_back({piece, end});
    first = false;
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

}  // namespace

std::string path_beside(std::string_view path, std::string_view name) {
  auto parts = components(path);
  std::string base(path);
  // A path ending in ".." or consisting of "." names a directory, so it is kept whole: "x/.."
  // gives "x/../" plus the name.
  bool has_file_name = !parts.empty() && parts.back().text != ".." && parts.back().text != ".";
  if (has_file_name) {
    // Drop the final name: keep everything up to the end of the component before it.
    if (parts.size() >= 2) {
      // For "/a/b/c.json" the component "b" ends at offset 4, leaving "/a/b".
      base = std::string(path.substr(0, parts[parts.size() - 2].end));
    } else {
      base = !path.empty() && path[0] == '/' ? "/" : "";
    }
  }
  // A bare file name has no parent, so the result stays relative without a leading slash.
  if (base.empty()) return std::string(name);
  if (base.back() != '/') base += '/';
  return base + std::string(name);
}

std::string cache_dir_for(std::string_view credentials_path) { return path_beside(credentials_path, "yt-dlp-cache"); }

// Unlike the cache directory, bookmarks have no default: an unset or invalid variable gives no
// path.
std::optional<std::string> bookmarks_path_for(const char* credentials_variable) {
  if (credentials_variable == nullptr || !is_valid_utf8(credentials_variable)) return std::nullopt;
  return path_beside(credentials_variable, "bookmarks.json");
}

ServiceConfig config_from_environment() {
  auto text = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
  auto raw = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  ServiceConfig config;
  const char* credentials = std::getenv("VEL_SOUNDCLOUD_CREDENTIALS");
  config.cache_dir = cache_dir_for(text("VEL_SOUNDCLOUD_CREDENTIALS").value_or(kDefaultCredentials));
  config.bookmarks_path = bookmarks_path_for(credentials);
  config.ytdlp_path = raw("VEL_SOUNDCLOUD_YTDLP").value_or(kDefaultYtdlp);
  config.plugin_dir = raw("VEL_SOUNDCLOUD_PLUGINS").value_or(kDefaultPlugins);
  config.pcm_fd_is_3 = pcm_fd_variable_names_3(std::getenv("VEL_SOUNDCLOUD_PCM_FD"));
  config.extra_ca_file = raw("VEL_SOUNDCLOUD_CA");
  config.cover_file = text("VEL_SOUNDCLOUD_COVER");
  config.lyrics_file = text("VEL_SOUNDCLOUD_LYRICS");
  return config;
}

std::optional<int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checking after each digit keeps the int64_t from overflowing. The bound is one above the
    // int32_t maximum so that "-2147483648" gets through; the check after negation rejects the
    // same digits without a minus.
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2147483647LL) return std::nullopt;
  return static_cast<int32_t>(value);
}

// Compares the number, not the text, so "+3" and "03" also count, while " 3" does not.
bool pcm_fd_variable_names_3(const char* value) {
  if (value == nullptr || !is_valid_utf8(value)) return false;
  auto fd = parse_i32(value);
  return fd && *fd == 3;
}

}  // namespace vel::soundcloud
