// The service's fixed settings: the only place where its environment (every VEL_SOUNDCLOUD_ variable)
// is read, once, at start-up. The environment does not change while the service runs, so a setting
// read here is the value its user would have read at the moment of use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vel::soundcloud {

// Fixed after start-up; shared by the command loop and every task.
struct ServiceConfig {
  std::string ytdlp_path;  // the yt-dlp program, byte for byte as configured
  std::string plugin_dir;  // handed to yt-dlp as its plug-in directory
  std::string cache_dir;   // yt-dlp's cache directory

  bool pcm_fd_is_3 = false;                   // VEL_SOUNDCLOUD_PCM_FD names descriptor 3
  std::optional<std::string> bookmarks_path{};  // "bookmarks.json" beside VEL_SOUNDCLOUD_CREDENTIALS
  std::optional<std::string> extra_ca_file{};   // VEL_SOUNDCLOUD_CA as set, even when empty
  std::optional<std::string> cover_file{};      // VEL_SOUNDCLOUD_COVER
  std::optional<std::string> lyrics_file{};     // VEL_SOUNDCLOUD_LYRICS
};

inline constexpr const char* kDefaultCredentials = "credentials.json";
inline constexpr const char* kDefaultYtdlp = "./bin/tg5040/yt-dlp";
inline constexpr const char* kDefaultPlugins = "./res/soundcloud";

// `path` with its final name replaced by `name`, or with `name` appended when it has no final name
// (empty, the root, or ending in ".."). The service keeps its own files beside the credentials path.
std::string path_beside(std::string_view path, std::string_view name);

// The credentials path with its final name replaced by "yt-dlp-cache" (by `path_beside`).
std::string cache_dir_for(std::string_view credentials_path);

// The path of "bookmarks.json" for the credentials variable's value (nullptr when unset), by
// `path_beside`; none when the variable is unset or not UTF-8. The default credentials path does not
// count: without the variable there is no bookmarks file.
std::optional<std::string> bookmarks_path_for(const char* credentials_variable);

// Reads the service's environment:
// - VEL_SOUNDCLOUD_CREDENTIALS (text; not UTF-8 counts as unset) places cache_dir and bookmarks_path;
// - VEL_SOUNDCLOUD_YTDLP and VEL_SOUNDCLOUD_PLUGINS (raw bytes, even empty) with their defaults;
// - VEL_SOUNDCLOUD_PCM_FD, which must name descriptor 3;
// - VEL_SOUNDCLOUD_CA (raw bytes: the file is read, and may fail, at every client build);
// - VEL_SOUNDCLOUD_COVER and VEL_SOUNDCLOUD_LYRICS (text; unset when not UTF-8).
ServiceConfig config_from_environment();

// A signed 32-bit decimal integer: an optional "+" or "-", then one or more ASCII digits, nothing else.
std::optional<int32_t> parse_i32(std::string_view text);

// Whether VEL_SOUNDCLOUD_PCM_FD (nullptr when unset) names descriptor 3.
bool pcm_fd_variable_names_3(const char* value);

}  // namespace vel::soundcloud
