// A stock-player session: the playback task that runs `tplayerdemo` with the player shim preloaded,
// polls the shim's status file and reports "playing", "state", "ended" or "error", and ends the player
// in stages.
//
// `worker::startPlayer` (player.cc) makes the session directory and the session record, makes it the
// worker's current session and starts the playback task on a thread of its own. That thread forks the
// player and lives until the player has been reaped, so the player's parent-death signal fires only
// when the worker itself dies.
//
// The player runs in a process group of its own, with the shim file as its descriptor 3
// ("LD_PRELOAD=/proc/self/fd/3"), the session directory and the start state in its environment, a
// pipe on its standard input and one diagnostics filter for both its output streams. Every way out of
// the task ends the player ("quit" on its input; 600 ms later SIGTERM to its group; 600 ms after that
// SIGKILL), closes the shim file, stops the relay or feed, removes the session directory and gives the
// session's done signal, in that order.
#pragma once

#include <chrono>
#include <memory>

#include "context.h"
#include "protocol/command.h"
#include "resolve/choice.h"
#include "session/player_monitor.h"
#include "session/session.h"

namespace mvw {

class worker;

// How long the shutdown waits for the player after "quit", and again after SIGTERM.
inline constexpr std::chrono::milliseconds kPlayerEndStep{600};

// The playback task of session `s`: `video` and `start` are its own copies of the choice and the start
// command. Returns after the clean-up, once `s->done` was given.
void playSession(worker& w, vel::ContextPtr ctx, std::shared_ptr<session> s, choice video, command start,
                 PlayerTimers timers = {});

}  // namespace mvw
