// Helpers for the service's unit tests: a runtime, scratch directories and scripted stand-ins for yt-dlp.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "loop/runtime.h"

namespace vel::soundcloud::testing_support {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = ::testing::TempDir() + "vel_sc_XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

  // A shell script standing in for yt-dlp.
  std::string script(const std::string& name, const std::string& body) const {
    std::string file = path_ + "/" + name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
    return file;
  }

 private:
  std::string path_;
};

// Runs an awaitable on the runtime and waits for its result. Like the service's tasks it runs on a
// strand of its own: the runtime has two worker threads, and the parallel waits inside (such as the
// yt-dlp runner's pipe reads against its deadline) must not run on both at once.
template <typename T>
T run_on(Runtime& runtime, asio::awaitable<T> work) {
  auto strand = asio::make_strand(runtime.io());
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(strand, std::move(work), asio::use_future).get();
  } else {
    // Through an optional: a future needs a value to stand for an exception, and a Result has none.
    auto held = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    return *asio::co_spawn(strand, held(std::move(work)), asio::use_future).get();
  }
}

inline pid_t read_pid_file(const std::string& path, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

// A process counts as gone once it is a zombie: nobody may be reaping orphans in a test container.
inline bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

inline bool gone_within(pid_t pid, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vel::soundcloud::testing_support
