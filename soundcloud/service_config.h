// The service's fixed settings, read once from the environment at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vel::soundcloud {

// Fixed after start-up; shared by every task that runs yt-dlp.
struct ServiceConfig {
  std::string ytdlp_path;  // the yt-dlp program, byte for byte as configured
  std::string plugin_dir;  // handed to yt-dlp as its plug-in directory
  std::string cache_dir;   // yt-dlp's cache directory
};

inline constexpr const char* kDefaultCredentials = "credentials.json";
inline constexpr const char* kDefaultYtdlp = "./bin/tg5040/yt-dlp";
inline constexpr const char* kDefaultPlugins = "./res/soundcloud";

// `path` with its final name replaced by `name`, or with `name` appended when it has no final name
// (empty, the root, or ending in ".."). The service keeps its own files beside the credentials path.
std::string path_beside(std::string_view path, std::string_view name);

// The credentials path with its final name replaced by "yt-dlp-cache" (by `path_beside`).
std::string cache_dir_for(std::string_view credentials_path);

// Reads VEL_SOUNDCLOUD_CREDENTIALS, VEL_SOUNDCLOUD_YTDLP and VEL_SOUNDCLOUD_PLUGINS.
ServiceConfig config_from_environment();

// A signed 32-bit decimal integer: an optional "+" or "-", then one or more ASCII digits, nothing else.
std::optional<int32_t> parse_i32(std::string_view text);

// Whether VEL_SOUNDCLOUD_PCM_FD (nullptr when unset) names descriptor 3.
bool pcm_fd_variable_names_3(const char* value);

}  // namespace vel::soundcloud
