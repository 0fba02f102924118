/*
 * Exercises the login check from its text and path helpers up to the whole task. The helpers are
 * tested with tables. The task tests run shell scripts in place of yt-dlp and redirect the event
 * descriptor to a pipe, so that the exact bytes written can be compared. That descriptor is shared
 * by the process, so each test that redirects it sets it back to 1 before closing the pipe.
 */
#include "loop/login.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

using namespace std::chrono_literals;
using namespace vel::soundcloud;
using namespace vel::soundcloud::testing_support;

// Covers both sides of the two-byte minimum: "20" passes, while "\n2\n" trims to one byte and
// fails. The literals with \xC2\xA0 and \xFF are split in two because a hex escape would otherwise
// swallow the digits after it.
TEST(Login, VersionTextTable) {
  struct Case {
    std::string output;
    bool ok;
  } cases[] = {
      {"2025.04.30\n", true},
      {"\n\n  \t2025.04.30", true},
      {"\xC2\xA0" "2023.03.04\r\n", true},
      {"20", true},
      {"1.0\n", false},
      {"", false},
      {"2", false},
      {"\n2\n", false},
      {"v2025.04.30", false},
      {"\xFF" "2025", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_text_ok(c.output), c.ok) << c.output;
}

TEST(Login, PluginFileTable) {
  ScratchDir dir;
  namespace fs = std::filesystem;
  // Creates the directories but not the plug-in file, so each case below decides what stands at
  // that path.
  auto make = [&](const std::string& name) {
    std::string root = dir.path() + "/" + name;
    fs::create_directories(root + "/vel/yt_dlp_plugins/extractor");
    return root;
  };
  std::string present = make("present");
  std::ofstream(plugin_file_path(present)) << "# plug-in\n";
  std::string missing = make("missing");
  std::string directory = make("directory");
  fs::create_directory(plugin_file_path(directory));
  std::string link = make("link");
  // Links are judged by their target: this one reaches a regular file and counts as present,
  // whereas the dangling link and the link to a directory below do not.
  fs::create_symlink(plugin_file_path(present), plugin_file_path(link));
  std::string dangling = make("dangling");
  fs::create_symlink(dir.path() + "/nothing", plugin_file_path(dangling));
  std::string dir_link = make("dir_link");
  fs::create_symlink(plugin_file_path(directory), plugin_file_path(dir_link));

  struct Case {
    std::string dir;
    bool ok;
  } cases[] = {
      {present, true}, {present + "/", true}, {link, true},          {missing, false},
      {directory, false}, {dangling, false}, {dir_link, false},      {dir.path() + "/absent", false},
  };
  for (const auto& c : cases) EXPECT_EQ(plugin_file_present(c.dir), c.ok) << c.dir;
  // An empty directory must give the bare relative path, and a trailing slash must not be doubled.
  EXPECT_EQ(plugin_file_path(""), "vel/yt_dlp_plugins/extractor/vel_soundcloud.py");
  EXPECT_EQ(plugin_file_path("/p/"), "/p/vel/yt_dlp_plugins/extractor/vel_soundcloud.py");
}

namespace {

// Runs the login task to its end and returns what it wrote.
std::string login_output(Runtime& runtime, ServiceConfig config, std::chrono::milliseconds limit = 10s) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  set_event_fd(fds[1]);
  auto task = std::make_shared<TaskControl>(runtime.io());
  // The pipe is read only after the task has ended, so everything it writes has to fit in the
  // pipe's buffer.
  run_on(runtime, run_login(task, json{{"cmd", "login"}, {"request_id", 5}},
                            std::make_shared<const ServiceConfig>(std::move(config)), limit));
  set_event_fd(1);
  // Closing the write end lets the read loop finish at end of file once the buffered bytes are
  // drained.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  return out;
}

// The 5 is the request_id of the command in login_output; that command names no stream or uri,
// hence the two nulls. Keys are in alphabetical order, since the comparison is on the text.
std::string error_line(const std::string& reason) {
  return "{\"event\":\"error\",\"operation\":\"login\",\"reason\":\"" + reason +
         "\",\"request_id\":5,\"stream_id\":null,\"uri\":null}\n";
}

}  // namespace

TEST(Login, AnswersFromVersionThenPluginFile) {
  Runtime runtime;
  ScratchDir dir;
  std::string plugins = dir.path() + "/plugins";
  std::filesystem::create_directories(plugins + "/vel/yt_dlp_plugins/extractor");
  std::ofstream(plugin_file_path(plugins)) << "# plug-in\n";
  std::string no_plugins = dir.path() + "/none";
  // Exits with 9 unless the arguments are exactly these three in this order, so the success case
  // also pins the command line. The leading blank lines send the version through the trimming.
  std::string good = dir.script("good", "[ \"$*\" = '--ignore-config --no-plugin-dirs --version' ] || exit 9\n"
                                        "printf '\\n\\n2025.04.30\\n'");
  std::string old = dir.script("old", "echo 1.0");
  // With exec, sleep takes over the shell's process, so no separate child is left behind when that
  // process is killed. Its 30 s far exceed the 200 ms limit of its case.
  std::string hang = dir.script("hang", "exec sleep 30");

  struct Case {
    std::string ytdlp, plugins, line;
    std::chrono::milliseconds limit;
  } cases[] = {
      {good, plugins, "{\"display_name\":\"SoundCloud \xC2\xB7 Public\",\"event\":\"logged_in\",\"mode\":\"public_unofficial\"}\n", 10s},
      {good, no_plugins, error_line("extractor_missing"), 10s},
      {old, plugins, error_line("extractor_failed"), 10s},
      // The probe comes first: a missing program is reported whether or not the plug-in is there.
      {dir.path() + "/absent", no_plugins, error_line("extractor_missing"), 10s},
      {hang, plugins, error_line("extractor_timeout"), 200ms},
  };
  for (const auto& c : cases) {
    ServiceConfig config{c.ytdlp, c.plugins, "yt-dlp-cache"};
    EXPECT_EQ(login_output(runtime, config, c.limit), c.line) << c.ytdlp << " " << c.plugins;
  }
}

TEST(Login, AnAbortedTaskWritesNothing) {
  Runtime runtime;
  ScratchDir dir;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  set_event_fd(fds[1]);
  std::string marker = dir.path() + "/started";
  // The shell records its pid before sleeping, so a pid in the marker shows that the probe is
  // under way. The plug-in directory holds no plug-in; a run that was not aborted would therefore
  // still write a line, an error.
  ServiceConfig config{dir.script("slow", "echo $$ > " + marker + "; sleep 0.3; echo 2025.04.30"), dir.path(), "c"};
  std::optional<TaskHandle> slot = start_task(
      runtime.io(),
      [](TaskHandle task, json command, std::shared_ptr<const ServiceConfig> config) {
        return run_login(std::move(task), std::move(command), std::move(config));
      },
      json{{"cmd", "login"}}, std::make_shared<const ServiceConfig>(config));
  pid_t pid = read_pid_file(marker);
  ASSERT_GT(pid, 0);
  // The abort must do three things, checked in turn: empty the slot, end the child process, and
  // keep the task from writing an event.
  abort_task(slot);
  EXPECT_FALSE(slot.has_value());
  EXPECT_TRUE(gone_within(pid, 2s));
  std::this_thread::sleep_for(500ms);  // past the moment the run would have answered
  set_event_fd(1);
  char buf[256];
  // The write end is still open here, so an empty non-blocking pipe gives -1. Closing fds[1] first
  // would turn that into 0, end of file.
  EXPECT_EQ(read(fds[0], buf, sizeof buf), -1);  // nothing at all was written
  close(fds[0]);
  close(fds[1]);
}
