/*
 * Runs one login check and writes its outcome as a single event. The yt-dlp probe goes first; its
 * output must pass the version test before the plug-in file is looked for. Each failure emits one
 * error carrying the command and ends the coroutine, so a later check can rely on the earlier
 * ones.
 */
#include "loop/login.h"

#include <sys/stat.h>

#include "utf8.h"

namespace vel::soundcloud {

bool version_text_ok(std::string_view output) {
  std::string text = lossy_utf8_per_subpart(output);
  // Trimming follows decoding because it works on Unicode white space: a leading U+00A0 goes,
  // while a replacement character stays and fails the prefix test.
  std::string_view trimmed = trim_unicode_whitespace(text);
  return trimmed.size() >= 2 && trimmed.substr(0, 2) == "20";
}

std::string plugin_file_path(std::string_view plugin_dir) {
  std::string path(plugin_dir);
  // An empty directory gets no slash, which keeps the result relative instead of rooted at "/".
  if (!path.empty() && path.back() != '/') path += '/';
  return path + kPluginFileRelative;
}

bool plugin_file_present(std::string_view plugin_dir) {
  struct stat st;
  return ::stat(plugin_file_path(plugin_dir).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

json logged_in_event() {
  return json{{"event", "logged_in"}, {"display_name", "SoundCloud \xC2\xB7 Public"}, {"mode", "public_unofficial"}};
}

asio::awaitable<void> run_login(TaskHandle task, json command, std::shared_ptr<const ServiceConfig> config,
                                std::chrono::milliseconds time_limit) {
  // No plug-in or cache directory for the probe: it only asks for the version.
  std::vector<std::string> args;
  for (const char* arg : {"--ignore-config", "--no-plugin-dirs", "--version"}) args.emplace_back(arg);
  auto run = co_await run_ytdlp(*config, std::move(args), 1024, time_limit);
  if (!run.ok()) {
    task_emit_error(*task, run.reason(), command);
    co_return;
  }
  if (!version_text_ok(*run)) {
    task_emit_error(*task, "extractor_failed", command);
    co_return;
  }
  if (!plugin_file_present(config->plugin_dir)) {
    task_emit_error(*task, "extractor_missing", command);
    co_return;
  }
  task_emit(*task, logged_in_event());
}

}  // namespace vel::soundcloud
