// The client side of an input channel: the bridge reads each of its two inputs through a Unix
// socket inherited from the worker, one request and one complete reply at a time (the wire format is
// in input_channel_wire.h). A request the worker refuses gets no reply: the worker closes the channel.
//
// The read and seek callbacks below are what FFmpeg's custom I/O calls, with an InputCursor as the
// opaque value. A seek never talks to the worker: it only moves the cursor, and the next read
// carries the new position.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input_channel_wire.h"

namespace remux {

struct InputCursor {
  int descriptor = -1;
  int64_t position = 0;  // the offset the next read asks for
  int64_t size = -1;     // total size, -1 while not known
};

// One exchange on the cursor's channel. Length 0: returns the worker's size value unchanged.
// Otherwise reads the reply's bytes into buf, advances the cursor and returns the count;
// AVERROR_EOF for a count of 0; AVERROR(EIO) for a broken channel or a count below 0 or above
// the length.
int64_t rpc(InputCursor* cursor, uint32_t length, uint8_t* buf);

// FFmpeg custom-I/O callbacks; opaque is an InputCursor*. rd asks for at most 65,536 bytes, so
// it may give back fewer than FFmpeg asked for. sk answers AVSEEK_SIZE from the remembered size or
// a size query, and moves the cursor for SEEK_SET, SEEK_CUR and SEEK_END; an unknown size makes
// SEEK_END fail with AVERROR(EINVAL), and so does a negative or overflowing target.
int rd(void* opaque, uint8_t* buf, int size);
int64_t sk(void* opaque, int64_t offset, int whence);

}  // namespace remux
