// Branches whose modules are not part of this build yet. Each function here is the whole seam: the
// module that provides the real behaviour replaces its function and removes it from this file.
//
// Until then every branch answers the way the worker answers when the facility is missing: a prepared
// video cannot be played on the stock player.
#include "worker.h"

namespace mvw {

void worker::startPlayer(const command& c, const choice&) {
  fail(c.Request, Error("CedarX tplayerdemo / MV shim unavailable on this ROM"));
}

// Sessions are never made in this build, so a steering command always meets no session.
Error worker::controlSession(const command&) { return Error("No active MV"); }

}  // namespace mvw
