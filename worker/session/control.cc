#include "session/control.h"

#include <limits>

#include "protocol/worker.h"
#include "session/bin.h"
#include "session/player_clock.h"
#include "session/player_input.h"

namespace mvw {

int64_t playerVolume(int64_t volume) {
  const __int128 v = (static_cast<__int128>(volume) * 40 + 50) / 100;
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

std::string fallbackInputLine(const command& c) {
  if (c.Cmd == "pause") return "pause";
  if (c.Cmd == "resume") return "play";
  if (c.Cmd == "volume") return "set volume:" + std::to_string(playerVolume(c.Volume));
  return "";
}

void applySteering(session& s, const command& c) {
  if (c.Cmd == "hide") {
    s.hidden = 1;
  } else if (c.Cmd == "show") {
    s.hidden = 0;
  } else if (c.Cmd == "seek") {
    if (s.seekSeq < std::numeric_limits<int64_t>::max()) ++s.seekSeq;
    s.seekMS = c.Position;
  } else if (c.Cmd == "pause") {
    s.paused = true;
  } else if (c.Cmd == "resume") {
    s.paused = false;
  } else if (c.Cmd == "layout") {
    s.x = c.X;
    s.y = c.Y;
    s.w = c.W;
    s.h = c.H;
  } else if (c.Cmd == "volume") {
    s.volume = c.Volume;
  }
}

// Called by `control` with `mu` held and a current session. The split-stream restart and the notice
// run with `mu` released (they take it, or the output lock, themselves); `mu` is taken again before
// returning, since the caller releases it.
Error worker::controlSession(const command& c) {
  const std::shared_ptr<mvw::session> s = session;

  if (c.Cmd == "seek" && s->choice.DASH) {
    // A split-stream player reads its feed only from the start: the same video starts again at the
    // sought position, in the session's current state, with the seek's request number. Only the
    // playing session ends: a prepared video stays prepared and a lookup in flight goes on.
    command restart = s->start;
    restart.Request = c.Request;
    restart.Position = c.Position;
    restart.Volume = s->volume;
    restart.Paused = s->paused;
    restart.Hidden = s->hidden;
    restart.X = s->x, restart.Y = s->y, restart.W = s->w, restart.H = s->h;
    const mvw::choice video = s->choice;
    mu.unlock();
    if (restart.Engine == "tube") {
      startTube(restart, video, true);
    } else {
      endSession();
      if (bin("tplayerdemo").empty() || bin("libvel-mv.so").empty()) {
        fail(restart.Request, Error("CedarX tplayerdemo / MV shim unavailable on this ROM"));
      } else if (restart.Output != "speaker") {
        fail(restart.Request, Error("This test build uses the internal speaker only"));
      } else {
        startPlayer(restart, video);
      }
    }
    mu.lock();
    return Error();
  }

  if (s->fallback) {
    advanceEstimatedClock(*s, vel::Clock::now());
    if (c.Cmd == "seek") {
      mu.unlock();
      emit({{"event", "notice"},
            {"message", "This CedarX exposes no native seek for this stream"},
            {"request", c.Request}});
      mu.lock();
      return Error();
    }
    const std::string line = fallbackInputLine(c);
    if (!line.empty() && s->input.valid()) writePlayerInput(s->input.get(), line + "\n", kInputWriteLimit);
  }

  applySteering(*s, c);
  return writeControl(*s);
}

}  // namespace mvw
