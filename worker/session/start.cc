// "start" and the steering commands: the checks that come before a session exists.
#include "protocol/worker.h"
#include "session/bin.h"

namespace mvw {

void worker::start(const command& c) {
  std::unique_ptr<choice> video;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (prepared) video = std::make_unique<choice>(*prepared);
  }
  if (!video) {
    fail(c.Request, Error("Prepare a video first"));
    return;
  }
  if (c.Engine == "tube") {
    startTube(c, *video);
    return;
  }
  // The previous session ends and the prepared video is discarded (this start keeps its copy), also
  // when one of the checks below fails.
  stop();
  if (bin("tplayerdemo").empty() || bin("libvel-mv.so").empty()) {
    fail(c.Request, Error("CedarX tplayerdemo / MV shim unavailable on this ROM"));
    return;
  }
  if (c.Output != "speaker") {
    fail(c.Request, Error("This test build uses the internal speaker only"));
    return;
  }
  startPlayer(c, *video);
}

Error worker::control(const command& c) {
  std::lock_guard<std::mutex> lock(mu);
  if (!session) return Error("No active MV");
  return controlSession(c);
}

}  // namespace mvw
