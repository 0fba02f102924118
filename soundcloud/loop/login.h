// "login": there is no account; the check that yt-dlp runs and that the extractor plug-in file is in
// place is the whole of it.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "catalog/ytdlp_runner.h"
#include "loop/events.h"
#include "loop/service_config.h"
#include "loop/task_slots.h"

namespace vel::soundcloud {

inline constexpr const char* kPluginFileRelative = "vel/yt_dlp_plugins/extractor/vel_soundcloud.py";

// The login task: writes "logged_in" or one "error" (nothing once aborted).
asio::awaitable<void> run_login(TaskHandle task, json command, std::shared_ptr<const ServiceConfig> config,
                                std::chrono::milliseconds time_limit = kYtdlpTimeLimit);

// yt-dlp's version output as the check accepts it: after lenient decoding and trimming of white space,
// at least two bytes beginning with "20".
bool version_text_ok(std::string_view output);

// `plugin_dir` joined with the plug-in's relative path.
std::string plugin_file_path(std::string_view plugin_dir);
// Whether that path names a regular file, following symbolic links.
bool plugin_file_present(std::string_view plugin_dir);

json logged_in_event();

}  // namespace vel::soundcloud
