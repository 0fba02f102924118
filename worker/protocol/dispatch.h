// Dispatch of one decoded command by its "cmd".
#pragma once

#include "protocol/command.h"
#include "protocol/worker.h"

namespace mvw {

enum class Next { readMore, quit };

// Runs `c`: lookups start and return at once; "start", "stop" and the steering commands finish before
// this returns. "quit" returns Next::quit and sends nothing.
Next dispatch(worker& w, const command& c);

}  // namespace mvw
