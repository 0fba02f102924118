// The hand-over to the host's software video engine ("start" with "engine" "tube").
//
// The worker plays nothing itself here: it opens loopback relays for the prepared video's streams (or
// names the local file) and sends one "streams" event with the URLs and the stream facts, which the
// host copies into the engine's open record. The session then only keeps its relays open until it is
// stopped; it has no player process, and no "playing", "state" or "ended" is ever sent for it.
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "protocol/worker.h"
#include "session/relay.h"
#include "sys_error.h"

namespace mvw {
namespace {

bool tubeOutput(const std::string& output) {
  return output == "speaker" || output == "headphones" || output == "usb";
}

// The "streams" event without its URLs: the facts of the choice.
Event streamFacts(const mvw::session& s) {
  const choice& c = s.choice;
  return {{"event", "streams"},
          {"request", s.request},
          {"engine", "dune-tube"},
          {"height", c.Height},
          {"duration_ms", c.Duration},
          {"fps", c.Video.FPS},
          {"video_size", c.Video.Size > 0 ? c.Video.Size : 0},
          {"audio_size", c.DASH && c.Audio.Size > 0 ? c.Audio.Size : 0}};
}

// The tube task: opens the relays, sends "streams", keeps the relays until the session's context
// ends, then closes them (audio first) and removes the session directory.
void tubeTask(worker& w, const vel::ContextPtr& ctx, const std::shared_ptr<mvw::session>& s) {
  Event ev = streamFacts(*s);
  std::function<void()> closeVideo, closeAudio;
  bool ok = true;
  const choice& c = s->choice;
  if (!c.Local.empty()) {
    ev["local_video"] = c.Local;
  } else {
    std::string videoUrl, audioUrl;
    if (proxy(ctx, *w.client, c.Video, videoUrl, closeVideo)) {
      w.fail(s->request, Error("Cannot open video stream relay"));
      ok = false;
    } else if (c.DASH) {
      if (proxy(ctx, *w.client, c.Audio, audioUrl, closeAudio)) {
        w.fail(s->request, Error("Cannot open audio stream relay"));
        closeVideo();
        closeVideo = nullptr;
        ok = false;
      } else {
        ev["video_url"] = videoUrl;
        ev["audio_url"] = audioUrl;
      }
    } else {
      ev["muxed_url"] = videoUrl;
    }
  }
  // A session stopped meanwhile sends nothing.
  if (ok && !ctx->done()) {
    w.emit(ev);
    ctx->wait();
  }
  if (closeAudio) closeAudio();
  if (closeVideo) closeVideo();
  std::error_code ec;
  std::filesystem::remove_all(s->dir, ec);
  s->done.give();
}

}  // namespace

void worker::startTube(const command& c, const choice& video, bool restart) {
  // A refused output changes nothing: the running session goes on and the prepared video stays.
  if (!tubeOutput(c.Output)) {
    fail(c.Request, Error("Unsupported MV audio output"));
    return;
  }
  if (restart) {
    endSession();
  } else {
    stop();
  }
  std::string dir = root + "/tube-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    fail(c.Request, Error("mkdirtemp " + root + "/tube-*: " + vel::errno_text(errno)));
    return;
  }
  auto ctx = vel::Context::with_cancel(vel::Context::background());
  auto s = std::make_shared<mvw::session>();
  std::weak_ptr<vel::Context> weak = ctx;
  s->cancel = [weak] {
    if (auto live = weak.lock()) live->cancel();
  };
  s->dir = dir;
  s->request = c.Request;
  s->choice = video;
  s->start = c;
  {
    std::lock_guard<std::mutex> lock(mu);
    session = s;
  }
  std::thread([this, ctx, s] { tubeTask(*this, ctx, s); }).detach();
}

}  // namespace mvw
