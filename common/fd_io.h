// Whole transfers on a descriptor: every byte written, or exactly the bytes asked for read.
//
// read(2), write(2) and send(2) may move fewer bytes than asked for and may be interrupted by a
// signal before they move any. Every program that writes a whole line or packet, or reads a fixed-size
// header, repeats the call until the transfer is complete, here, instead of writing that loop again.
//
// The descriptor is expected to block: a non-blocking one that is full or empty makes the transfer
// fail with EAGAIN.
#pragma once

#include <cstddef>

namespace vel {

// Writes all `len` bytes of `data` with write(2). False when a write fails: errno tells why (EIO for a
// write that took nothing). Writing into a pipe or socket whose reader has gone raises SIGPIPE unless
// the program ignores it, exactly as write(2) does.
bool write_all(int fd, const void* data, size_t len);

// The same with send(2) and MSG_NOSIGNAL: a peer that has gone away fails the transfer with EPIPE and
// never raises SIGPIPE. A descriptor that is not a socket (a pipe standing in for one) is written
// with write(2).
bool send_all(int fd, const void* data, size_t len);

// Reads exactly `len` bytes into `buf`. False when the input ends first (errno is then 0) or a read
// fails (errno tells why). What was read before the failure is in `buf` but not counted.
bool read_exact(int fd, void* buf, size_t len);

}  // namespace vel
