// Path resolution for videos on the SD card.
#pragma once

#include <string>

namespace mvw {

inline constexpr const char* kSDCardRoot = "/mnt/SDCARD";

// Resolves every symbolic link in `path` component by component and cleans the result ("." and ".."
// applied to the resolved prefix). On failure `error` gets a text such as
// "lstat /mnt/SDCARD/a: no such file or directory" and the result is empty.
std::string resolveSymlinks(const std::string& path, std::string& error);

// `target` relative to the directory `base` (both absolute and clean), using ".." where needed.
std::string relativePath(const std::string& base, const std::string& target);

// `path` cleaned lexically: repeated slashes, "." and ".." removed.
std::string cleanPath(const std::string& path);

}  // namespace mvw
