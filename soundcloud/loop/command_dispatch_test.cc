#include "loop/command_dispatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "test_support.h"

using namespace vel::soundcloud;
using testing_support::ScratchDir;

namespace {

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(events, O_CLOEXEC | O_NONBLOCK), 0);
    set_event_fd(events[1]);
    int pcm[2];
    ASSERT_EQ(pipe2(pcm, O_CLOEXEC), 0);
    close(pcm[0]);
    auto state = std::make_shared<PlaybackState>();
    // A yt-dlp that cannot start keeps login tasks short and offline.
    auto config = std::make_shared<const ServiceConfig>(ServiceConfig{dir.path() + "/absent", dir.path(), "c"});
    dispatcher = std::make_unique<CommandDispatcher>(CommandDispatcher{
        runtime.io(), config, state, std::make_shared<PcmChannel>(state, pcm[1]), make_catalog_cache(), kYtdlpTimeLimit, {}});
  }
  void TearDown() override {
    dispatcher.reset();
    runtime.shutdown();
    set_event_fd(1);
    close(events[0]);
    close(events[1]);
  }

  // Lines written so far by the loop itself (tasks may add theirs later).
  std::string written() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(events[0], buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }

  bool run(const char* line) { return dispatcher->dispatch(json::parse(line)); }
  PlaybackState& state() { return *dispatcher->state; }

  Runtime runtime;
  ScratchDir dir;
  int events[2];
  std::unique_ptr<CommandDispatcher> dispatcher;
};

}  // namespace

TEST_F(Dispatch, PlayStoresIdAndPausedFlagAndReplacesThePlaybackTask) {
  struct Case {
    const char* line;
    uint32_t id;
    bool paused;
  } cases[] = {
      {R"({"cmd":"play","stream_id":5,"paused":true})", 5, true},
      {R"({"cmd":"seek","stream_id":6})", 6, false},
      {R"({"cmd":"play","stream_id":7,"paused":1})", 7, false},
      {R"({"cmd":"play","stream_id":8,"paused":"true"})", 8, false},
      {R"({"cmd":"seek","stream_id":4294967295,"paused":false})", 4294967295u, false},
  };
  // A task runs on the runtime's workers as soon as it is started, so one without a uri may answer
  // with its own failure before the next command replaces it; once it is aborted it writes nothing.
  // Lines are read after every command: then every line an aborted task wrote is already there, so a
  // line of a task aborted one command earlier or before is one written after its abort.
  std::vector<uint32_t> ids;
  std::set<uint32_t> answered;
  auto check_written = [&] {
    std::string all = written();
    for (size_t pos = 0, end; (end = all.find('\n', pos)) != std::string::npos; pos = end + 1) {
      json line = json::parse(all.substr(pos, end - pos));
      // The loop itself writes nothing for these commands: every line is a task's own failure.
      EXPECT_EQ(line["reason"], "track_invalid") << line;
      uint32_t id = line["stream_id"].get<uint32_t>();
      auto at = std::find(ids.begin(), ids.end(), id);
      ASSERT_NE(at, ids.end()) << line;
      EXPECT_GE(at - ids.begin() + 2, static_cast<std::ptrdiff_t>(ids.size())) << "written after its abort: " << line;
      EXPECT_TRUE(answered.insert(id).second) << "answered twice: " << line;
    }
  };
  TaskHandle previous;
  for (const auto& c : cases) {
    EXPECT_TRUE(run(c.line));
    ids.push_back(c.id);
    check_written();
    EXPECT_EQ(state().current_stream_id.load(), c.id) << c.line;
    EXPECT_EQ(state().paused.load(), c.paused) << c.line;
    ASSERT_TRUE(dispatcher->slots.playback.has_value());
    TaskHandle current = *dispatcher->slots.playback;
    EXPECT_FALSE(current->aborted.load());
    if (previous) {
      EXPECT_TRUE(previous->aborted.load()) << c.line;
    }
    previous = current;
  }
  ids.push_back(0);  // from here on, even the last task counts as one command old
  check_written();
}

TEST_F(Dispatch, BadStreamIdChangesNothing) {
  run(R"({"cmd":"play","stream_id":3,"paused":true})");
  TaskHandle running = *dispatcher->slots.playback;
  for (const char* line : {R"({"cmd":"play","stream_id":0,"paused":false})", R"({"cmd":"seek","stream_id":-1})",
                           R"({"cmd":"play","stream_id":2.5})", R"({"cmd":"play","stream_id":"7"})",
                           R"({"cmd":"play","stream_id":4294967296})", R"({"cmd":"play"})"}) {
    EXPECT_TRUE(run(line));
    EXPECT_EQ(state().current_stream_id.load(), 3u) << line;
    EXPECT_TRUE(state().paused.load()) << line;
    EXPECT_EQ(*dispatcher->slots.playback, running) << line;
    EXPECT_FALSE(running->aborted.load()) << line;
  }
  // The running play (stream 3, no uri) may write its own failure at any moment; leave it out.
  std::string all = written(), out;
  for (size_t pos = 0, end; (end = all.find('\n', pos)) != std::string::npos; pos = end + 1) {
    std::string line = all.substr(pos, end - pos + 1);
    if (line.find("\"stream_id\":3,") == std::string::npos) out += line;
  }
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6);
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "{\"event\":\"error\",\"operation\":\"play\",\"reason\":\"track_invalid\",\"request_id\":null,"
            "\"stream_id\":0,\"uri\":null}\n");
}

TEST_F(Dispatch, StopAbortsPlaybackCoverAndLyricsOnly) {
  for (const char* line : {R"({"cmd":"play","stream_id":9,"paused":true})", R"({"cmd":"cover"})",
                           R"({"cmd":"lyrics"})", R"({"cmd":"search"})", R"({"cmd":"login"})"})
    run(line);
  TaskHandle playback = *dispatcher->slots.playback, cover = *dispatcher->slots.cover, lyrics = *dispatcher->slots.lyrics;
  TaskHandle catalog = *dispatcher->slots.catalog, login = *dispatcher->slots.login;
  EXPECT_TRUE(run(R"({"cmd":"stop"})"));
  EXPECT_EQ(state().current_stream_id.load(), 0u);
  EXPECT_TRUE(state().paused.load());  // stop leaves the flag alone
  EXPECT_FALSE(dispatcher->slots.playback || dispatcher->slots.cover || dispatcher->slots.lyrics);
  EXPECT_TRUE(playback->aborted && cover->aborted && lyrics->aborted);
  EXPECT_EQ(*dispatcher->slots.catalog, catalog);
  EXPECT_EQ(*dispatcher->slots.login, login);
  EXPECT_FALSE(catalog->aborted || login->aborted);
}

TEST_F(Dispatch, PauseAndResumeOnlyFlip) {
  run(R"({"cmd":"pause"})");
  EXPECT_TRUE(state().paused.load());
  run(R"({"cmd":"resume"})");
  EXPECT_FALSE(state().paused.load());
  EXPECT_FALSE(dispatcher->slots.playback || dispatcher->slots.catalog || dispatcher->slots.cover || dispatcher->slots.lyrics || dispatcher->slots.login);
  EXPECT_EQ(written(), "");
}

TEST_F(Dispatch, CatalogCommandsShareOneSlot) {
  run(R"({"cmd":"search"})");
  TaskHandle first = *dispatcher->slots.catalog;
  for (const char* cmd : {"resolve", "search_playlists", "playlist_tracks", "saved_tracks"}) {
    run(json{{"cmd", cmd}}.dump().c_str());
    EXPECT_TRUE(first->aborted.load()) << cmd;
    first = *dispatcher->slots.catalog;
  }
}

TEST_F(Dispatch, QuitEndsAndShutdownAbortsEverySlot) {
  for (const char* line : {R"({"cmd":"play","stream_id":9})", R"({"cmd":"cover"})", R"({"cmd":"lyrics"})",
                           R"({"cmd":"search"})", R"({"cmd":"login"})"})
    run(line);
  std::vector<TaskHandle> handles = {*dispatcher->slots.playback, *dispatcher->slots.catalog, *dispatcher->slots.cover,
                                     *dispatcher->slots.lyrics, *dispatcher->slots.login};
  EXPECT_FALSE(run(R"({"cmd":"quit","stream_id":1})"));
  EXPECT_EQ(state().current_stream_id.load(), 9u);  // quit itself changes nothing; shutdown does
  dispatcher->shut_down();
  EXPECT_EQ(state().current_stream_id.load(), 0u);
  EXPECT_FALSE(dispatcher->slots.playback || dispatcher->slots.catalog || dispatcher->slots.cover || dispatcher->slots.lyrics || dispatcher->slots.login);
  for (const auto& h : handles) EXPECT_TRUE(h->aborted.load());
}

TEST_F(Dispatch, FavoriteFailureAndUnknownCommands) {
  run(R"({"cmd":"check_favorite","uri":"bad","stream_id":"s","request_id":1})");
  run(R"({"cmd":"favorite"})");
  run(R"({"cmd":"source_link","url":7})");
  run(R"(["cmd"])");
  EXPECT_EQ(written(),
            "{\"event\":\"favorite_error\",\"stream_id\":\"s\",\"uri\":\"bad\"}\n"
            "{\"event\":\"favorite_error\",\"stream_id\":null,\"uri\":null}\n"
            "{\"event\":\"error\",\"operation\":null,\"reason\":\"command_invalid\",\"request_id\":null,"
            "\"stream_id\":null,\"uri\":null}\n");
}
