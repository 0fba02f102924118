// Steering a running session: "seek", "show", "hide", "pause", "resume", "layout" and "volume".
//
// Every steering command changes the session record and then writes the whole wanted state as a new
// control line, which the player shim applies once. A stock player that reports no position runs on
// the estimated clock and also gets "pause", "play" and "set volume:N" on its standard input, since
// the shim cannot steer it; it cannot seek at all, so a seek there is answered with a notice. A seek
// in a split-stream session starts the session again at the sought position (`worker::controlSession`
// in control.cc).
#pragma once

#include <cstdint>
#include <string>

#include "protocol/command.h"
#include "session/session.h"

namespace mvw {

// The player's own volume (0 to 40 for 0 to 100): (volume * 40 + 50) / 100 in integer arithmetic,
// truncating toward zero, unclamped; saturated at the ends of the 64-bit range.
int64_t playerVolume(int64_t volume);

// The input line (without its line end) that a session on the estimated clock sends the player for
// `c`: "pause", "play", "set volume:N", or empty for every other command.
std::string fallbackInputLine(const command& c);

// Applies the change that `c` asks for to the session's fields (not for a split-stream seek, which
// restarts the session instead).
void applySteering(session& s, const command& c);

}  // namespace mvw
