#include "feed/feed.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "child_process.h"
#include "feed/ts_start.h"
#include "session/bin.h"
#include "session/loopback_server.h"
#include "session/relay.h"

namespace mvw {
namespace {

constexpr size_t kCopyBuffer = 32 * 1024;
constexpr auto kPipeGrace = std::chrono::seconds(1);  // output wait after the bridge was killed

struct FeedState {
  std::string path;  // "/" + the feed's token + "/mv.ts"
  std::string bridge;
  UpstreamFactory upstream;
  int64_t startMs = 0;
  format video, audio;
  std::function<void(int64_t)> shownStart;  // told where the first picture lies; may be empty
  std::atomic<bool> taken{false};  // the once-flag: the stream is single-use
};

// One input channel: the worker's end with its server thread, and the bridge's end until it runs.
struct Channel {
  vel::OwnedFd parent, child;
  std::thread server;
};

// Copies the bridge's output into the reply until it ends, the player goes away, or the bridge
// context has been over for the grace time. The start of the stream tells where its first picture
// lies; `shownStart`, when set, gets that time once, before the bytes that tell it reach the player.
void copyOutput(int out, ResponseWriter& w, const vel::ContextPtr& bridgeCtx, int64_t startMs,
                const std::function<void(int64_t)>& shownStart) {
  TsStartProbe probe;
  std::vector<char> buf(kCopyBuffer);
  std::optional<vel::Clock::time_point> giveUpAt;
  for (;;) {
    if (!giveUpAt && bridgeCtx->done()) giveUpAt = vel::Clock::now() + kPipeGrace;
    if (giveUpAt && vel::Clock::now() >= *giveUpAt) return;
    pollfd p{out, POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    ssize_t r = ::read(out, buf.data(), buf.size());
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return;
    if (shownStart && probe.wanted()) {
      probe.feed(buf.data(), static_cast<size_t>(r));
      if (auto lead = probe.videoLeadMs()) shownStart(shownStartMs(startMs, *lead));
    }
    if (!w.write(buf.data(), static_cast<size_t>(r))) return;
  }
}

void remuxEndpoint(FeedState& st, ServerRequest& req, ResponseWriter& w) {
  if (req.path != st.path || req.method != "GET") {
    replyText(w, 404, "404 page not found");
    return;
  }
  const std::string range = req.header("range");
  if (!range.empty() && range != "bytes=0-") {
    replyText(w, 416, "Use restart-at-time for live DASH seeking");
    return;
  }
  if (st.taken.exchange(true)) {
    replyText(w, 409, "Stream already opened");
    return;
  }
  // The request's context ends when the player hangs up, when the server closes and when the feed or
  // the session ends; the bridge's context descends from it.
  auto bridgeCtx = vel::Context::with_cancel(req.ctx);
  Channel channels[2];
  auto cleanUp = [&] {
    for (auto& ch : channels) {
      ch.child.reset();
      if (ch.parent.valid()) ::shutdown(ch.parent.get(), SHUT_RDWR);
    }
    bridgeCtx->cancel();
    for (auto& ch : channels) {
      if (ch.server.joinable()) ch.server.join();
      ch.parent.reset();
    }
  };

  const format* formats[2] = {&st.video, &st.audio};
  for (int i = 0; i < 2; ++i) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      cleanUp();
      replyText(w, 500, "socket");
      return;
    }
    channels[i].parent.reset(sv[0]);
    channels[i].child.reset(sv[1]);
    UpstreamGet get = st.upstream(bridgeCtx, *formats[i]);
    int fd = sv[0];
    channels[i].server = std::thread([fd, get = std::move(get)] { serveInput(fd, get); });
  }

  vel::SpawnOptions opt;
  opt.program = st.bridge;
  opt.args = {std::to_string(st.startMs)};
  opt.env = vel::environment_with({});
  opt.in = vel::Stdio::null;
  opt.out = vel::Stdio::pipe;
  opt.err = vel::Stdio::null;  // the bridge's messages are not looked at
  opt.fds = {{3, channels[0].child.get()}, {4, channels[1].child.get()}};
  opt.parent_death_signal = SIGKILL;
  opt.new_process_group = true;
  vel::SpawnResult started = vel::spawn(opt);
  if (started.error != 0) {
    cleanUp();
    replyText(w, 500, "remux");
    return;
  }
  vel::ChildProcess& bridge = started.child;
  // Only the bridge holds the child ends from now on.
  for (auto& ch : channels) ch.child.reset();

  // The bridge dies with its context. The group is signalled before the leader is reaped (below), so
  // the signal cannot reach a recycled group.
  const pid_t group = bridge.pid();
  const uint64_t hook = bridgeCtx->on_done([group] { ::kill(-group, SIGKILL); });

  w.setHeader("Content-Type", "video/mp2t");
  w.setHeader("Cache-Control", "no-store");
  if (w.writeHeader(200)) copyOutput(bridge.stdout_pipe.get(), w, bridgeCtx, st.startMs, st.shownStart);

  bridgeCtx->cancel();
  bridge.wait_exit();
  if (hook != 0) bridgeCtx->remove_on_done(hook);
  bridge.reap();
  cleanUp();
}

}  // namespace

Error startFeed(const vel::ContextPtr& sessionCtx, const std::string& bridge, UpstreamFactory upstream,
                int64_t startMs, const choice& c, std::string& url, std::function<void()>& stop,
                std::string* secret, std::function<void(int64_t)> shownStart) {
  std::string token, tokenSecretPart;
  if (Error err = newLoopbackToken(token, tokenSecretPart)) return err;
  auto st = std::make_shared<FeedState>();
  st->path = "/" + tokenPath(token) + "/mv.ts";
  st->bridge = bridge;
  st->upstream = std::move(upstream);
  st->startMs = startMs;
  st->shownStart = std::move(shownStart);
  st->video = c.Video;
  st->audio = c.Audio;

  auto feedCtx = vel::Context::with_cancel(sessionCtx ? sessionCtx : vel::Context::background());
  std::unique_ptr<LoopbackServer> server;
  if (Error err = LoopbackServer::listen(feedCtx, [st](ServerRequest& req, ResponseWriter& w) {
        remuxEndpoint(*st, req, w);
      }, server)) {
    feedCtx->cancel();
    return err;
  }
  url = "http://" + server->address() + st->path;
  std::shared_ptr<LoopbackServer> shared(std::move(server));
  stop = [feedCtx, shared] {
    feedCtx->cancel();
    shared->close();
  };
  if (secret) *secret = tokenSecretPart;
  return Error();
}

Error startRemux(const vel::ContextPtr& sessionCtx, HttpClient& client, int64_t startMs, const choice& c,
                 std::string& url, std::function<void()>& stop, std::string* secret,
                 std::function<void(int64_t)> shownStart) {
  const std::string bridge = bin("vel-mv-remux.elf");
  if (bridge.empty()) return Error("Native stream-copy bridge is missing");
  HttpClient* cl = &client;
  return startFeed(
      sessionCtx, bridge,
      [cl](const vel::ContextPtr& ctx, const format& f) { return httpsUpstream(ctx, *cl, f); }, startMs, c,
      url, stop, secret, std::move(shownStart));
}

}  // namespace mvw
