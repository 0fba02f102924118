/*
 * Checks the mapping from standard-error text to reason words, then drives run_ytdlp with small
 * shell scripts standing in for yt-dlp. Each script is written into a scratch directory, and the
 * fixture runs it on a real Runtime and hands back the result. The process tests have the script
 * write a pid to a file, then check that the process is gone once the run is over. Time checks use
 * bounds well below the run's own limit or the script's sleep, so they tell an early end from a
 * late one.
 */
#include "catalog/ytdlp_runner.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "test_support.h"

using namespace std::chrono_literals;
using namespace vel::soundcloud;
using namespace vel::soundcloud::testing_support;

namespace {

class Runner : public ::testing::Test {
 protected:
  // run_ytdlp takes the configuration by reference, so the program path goes into the fixture's
  // member, which outlives the run, and not into a temporary.
  Result<std::string> run(const std::string& program, size_t limit = 1024, std::chrono::milliseconds time_limit = 10s,
                  std::vector<std::string> args = {}) {
    config.ytdlp_path = program;
    return run_on(runtime, run_ytdlp(config, std::move(args), limit, time_limit));
  }

  Runtime runtime;
  ScratchDir dir;
  ServiceConfig config;
};

}  // namespace

// Rows holding two needles pin the table's order: with 404 first in the text and 403 after it, the
// 403 rule is still tried first and gives "api_http_403". The doubled space in "timed  out" and
// the stray byte after "VEL:" show that a needle must appear unbroken.
TEST(ReasonFromStderr, FirstRuleInTableOrderWins) {
  struct Case {
    std::string text, reason;
  } cases[] = {
      {"ERROR: [velsoundcloud] VEL:query_invalid", "query_invalid"},
      {"VEL:query_invalid then VEL:track_invalid", "track_invalid"},  // order of the table, not of the text
      {"VEL:track_restricted VEL:link_invalid", "track_restricted"},
      {"VEL:page_invalid", "page_invalid"},
      {"VEL:command_invalid", "command_invalid"},
      {"VEL: query_invalid", "extractor_failed"},                     // must follow at once
      {"vel:query_invalid", "extractor_failed"},                      // case-sensitive
      {"HTTP Error 404: Not Found ... HTTP Error 403: Forbidden", "api_http_403"},
      {"HTTP Error 429: Too Many Requests (after 403)", "api_http_429"},
      {"This video is geo-restricted (404)", "track_restricted"},
      {"HTTP Error 404", "track_unavailable"},
      {"Read Timed Out", "extractor_timeout"},
      {"TIMED OUT", "extractor_timeout"},
      {"timed  out", "extractor_failed"},
      {"VEL:\xFFtrack_invalid", "extractor_failed"},
      {"", "extractor_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason_from_stderr(c.text), c.reason) << c.text;
}

// The cap is inclusive: with a limit of 1024, 1024 bytes succeed and 1025 fail, although both
// scripts exit with status 0.
TEST_F(Runner, StandardOutputCap) {
  auto exact = run(dir.script("exact", "head -c 1024 /dev/zero"));
  EXPECT_TRUE(exact.ok());
  EXPECT_EQ(exact.value().size(), 1024u);
  EXPECT_EQ(run(dir.script("over", "head -c 1025 /dev/zero")).reason(), "response_too_large");
  // Far more than a pipe holds: the run ends as soon as the cap is passed, not at the deadline.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(dir.script("flood", "head -c 10000000 /dev/zero"), 1024, 20s).reason(), "response_too_large");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Standard error has its own fixed cap of 65536 bytes. Passing it by one byte ends the run in
// read_both, before the exit status is looked at, so exit 0 and exit 1 give the same reason.
TEST_F(Runner, StandardErrorCapHoldsWhateverTheExitStatus) {
  EXPECT_TRUE(run(dir.script("err_exact", "head -c 65536 /dev/zero >&2; echo 2025")).ok());
  EXPECT_EQ(run(dir.script("err_over", "head -c 65537 /dev/zero >&2; echo 2025")).reason(), "response_too_large");
  EXPECT_EQ(run(dir.script("err_over_fail", "head -c 65537 /dev/zero >&2; exit 1")).reason(), "response_too_large");
}

TEST_F(Runner, FailedExitsAreMappedFromStandardError) {
  EXPECT_EQ(run(dir.script("marker", "echo 'ERROR: [velsoundcloud] VEL:query_invalid' >&2; exit 1")).reason(),
            "query_invalid");
  EXPECT_EQ(run(dir.script("plain", "echo oops >&2; exit 2")).reason(), "extractor_failed");
  // Output of a failed run is discarded.
  EXPECT_EQ(run(dir.script("out_then_fail", "echo 2025; exit 3")).reason(), "extractor_failed");
  // A child ended by a signal leaves standard error empty, so no needle can match and the fallback
  // reason remains.
  EXPECT_EQ(run(dir.script("killed", "kill -9 $$")).reason(), "extractor_failed");
  EXPECT_EQ(run(dir.script("timed_out_text", "echo 'Connection Timed Out' >&2; exit 1")).reason(),
            "extractor_timeout");
}

TEST_F(Runner, ProgramsThatCannotStartAreMissing) {
  std::string plain = dir.path() + "/not_executable";
  // The temporary stream closes the file at the end of this statement, so the content is complete
  // before the run. The file is created without an execute bit, which is what makes the start
  // fail.
  std::ofstream(plain) << "#!/bin/sh\necho 2025\n";
  for (const std::string& program : {dir.path() + "/absent", dir.path(), plain, std::string()})
    EXPECT_EQ(run(program).reason(), "extractor_missing") << program;
}

TEST_F(Runner, ChildGetsNullInputNoDescriptor3OwnGroupAndTheBytecodeVariable) {
  // Descriptor 3 open without close-on-exec here, as the PCM channel is in the service.
  int saved = fcntl(3, F_GETFD) >= 0 ? dup(3) : -1;
  int null_fd = open("/dev/null", O_RDONLY);
  // dup2 leaves close-on-exec off, so a plain fork and exec would pass descriptor 3 on to the
  // script.
  ASSERT_EQ(dup2(null_fd, 3), 3);
  // Field 5 of the stat file is the process group; equal to the shell's own pid, it means the
  // shell leads its group. The argument with a space shows that arguments arrive unsplit: the
  // count stays 2.
  auto r = run(dir.script("inspect",
                           "echo \"$PYTHONDONTWRITEBYTECODE\"; readlink /proc/self/fd/0;"
                           "[ -e /proc/self/fd/3 ] && echo fd3-open || echo fd3-closed;"
                           "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ] && echo own-group;"
                           "echo \"$#:$1:$2\""),
               1024, 10s, {"--version", "two words"});
  // Descriptor 3 is put back before the assertions, because a failing ASSERT returns from the test
  // at once and would leave it changed for later tests.
  if (saved >= 0) {
    dup2(saved, 3);
    close(saved);
  } else {
    close(3);
  }
  close(null_fd);
  ASSERT_TRUE(r.ok()) << r.reason();
  EXPECT_EQ(r.value(), "1\n/dev/null\nfd3-closed\nown-group\n2:--version:two words\n");
}

// The shell starts sleep in its own process group and records the pid. Killing only the shell
// would leave sleep running, so its disappearance shows that the signal went to the whole group.
TEST_F(Runner, DeadlineEndsTheRunAndKillsTheGroup) {
  std::string pids = dir.path() + "/pids";
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps both pipes open, so only the deadline can end the reads.
  auto r = run(dir.script("hang", "sleep 30 & echo $! > " + pids + "; wait"), 1024, 300ms);
  EXPECT_EQ(r.reason(), "extractor_timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  pid_t grandchild = read_pid_file(pids);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone_within(grandchild, 2s));
}

TEST_F(Runner, ASuccessfulRunStillKillsWhatItLeftBehind) {
  std::string pids = dir.path() + "/pids";
  // The background sleep has both outputs redirected, so the pipes end when the shell exits and
  // the run succeeds while sleep is still alive. The kill on the way out must then reach it.
  auto r = run(dir.script("leave", "sleep 30 >/dev/null 2>&1 & echo $! > " + pids + "; echo 2025.04.30"));
  ASSERT_TRUE(r.ok()) << r.reason();
  EXPECT_EQ(r.value(), "2025.04.30\n");
  pid_t grandchild = read_pid_file(pids);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone_within(grandchild, 2s));
}

TEST_F(Runner, AbortKillsTheRunAtOnce) {
  std::string pids = dir.path() + "/pids";
  config.ytdlp_path = dir.script("hang", "echo $$ > " + pids + "; sleep 30 & wait");
  auto strand = asio::make_strand(runtime.io());
  asio::cancellation_signal signal;
  auto held = [](const ServiceConfig& config) -> asio::awaitable<std::optional<Result<std::string>>> {
    co_return co_await run_ytdlp(config, {}, 1024, 20s);
  };
  auto done = asio::co_spawn(strand, held(config), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // The pid is read before the abort, so the cancellation meets a run whose child has already
  // started.
  pid_t leader = read_pid_file(pids);
  ASSERT_GT(leader, 0);
  auto start = std::chrono::steady_clock::now();
  // A cancellation signal is not thread-safe, so it is emitted on the strand that runs the
  // coroutine and not from the test thread.
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_ANY_THROW(done.get());  // an aborted run has no result at all
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(gone_within(leader, 2s));
}
