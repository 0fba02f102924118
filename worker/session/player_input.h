// Writing command lines on the stock player's standard input.
//
// The worker keeps SIGPIPE at its default action so that it ends when the host stops reading its
// events; a player that has gone away must not end the worker the same way. Each write here therefore
// blocks SIGPIPE in the writing thread and takes back a SIGPIPE that the write itself raised, so a
// broken pipe is only a failed write. The descriptor is non-blocking and each write has its own time
// limit, which never carries over to the next write.
#pragma once

#include <chrono>
#include <string_view>

namespace mvw {

// How long one line on the player's input may take.
inline constexpr std::chrono::milliseconds kInputWriteLimit{100};

// Writes all of `data` on the non-blocking descriptor `fd` within `limit`. False when the write
// failed (a player that is gone) or the limit passed.
bool writePlayerInput(int fd, std::string_view data, std::chrono::milliseconds limit);

}  // namespace mvw
