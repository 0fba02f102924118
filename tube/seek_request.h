// A demuxer slot's seek request: raised by a seek (or by the opener for the start position) and taken
// by the slot's demuxer thread. Raising and taking both run under the engine's state lock; the flag is
// atomic as well because the slot's interrupt callback reads it without the lock to cut a blocking
// read short.
//
// Taking reads the target and clears the flag in one step under the lock. Were the flag cleared after
// the lock is released, a seek raised in between would be cleared with the one before it and lost: the
// demuxer would seek to the older target and file its packets for the newer seek.
#pragma once

#include <atomic>

namespace tube {

struct SeekRequest {
  std::atomic<bool> pending{false};
  double target = 0;  // seconds in the stream's own time; guarded by the state lock

  SeekRequest() = default;
  // Copied whole when a session record is reset (state lock held, no demuxer running).
  SeekRequest(const SeekRequest& o) : pending(o.pending.load()), target(o.target) {}
  SeekRequest& operator=(const SeekRequest& o) {
    pending = o.pending.load();
    target = o.target;
    return *this;
  }

  // State lock held.
  void raise_locked(double t) {
    target = t;
    pending = true;
  }

  // State lock held. Returns whether a request was pending, with its target in *t.
  bool take_locked(double* t) {
    if (!pending) return false;
    *t = target;
    pending = false;
    return true;
  }
};

}  // namespace tube
