// The client side of an input channel: the bridge reads each of its two inputs through a Unix
// socket inherited from the worker, one request and one complete reply at a time.
//
// Request (12 bytes, little-endian): signed 64-bit position, unsigned 32-bit length. Length 0 asks
// for the total size; 1..65,536 asks for at most that many bytes from the position.
// Reply: a signed 64-bit little-endian value; for a read it is the number of data bytes that follow
// (0 = end of stream), for a size query the size or -1 when the worker does not know it. A request
// the worker refuses gets no reply: the worker closes the channel.
//
// The read and seek callbacks below are what FFmpeg's custom I/O calls, with an InputCursor as the
// opaque value. A seek never talks to the worker: it only moves the cursor, and the next read
// carries the new position.
#pragma once

#include <cstddef>
#include <cstdint>

namespace remux {

inline constexpr size_t kInputRequestBytes = 12;
inline constexpr size_t kInputReplyBytes = 8;
// The most one read request may ask for.
inline constexpr int kMaxReadLength = 65'536;

struct InputCursor {
  int descriptor = -1;
  int64_t position = 0;  // the offset the next read asks for
  int64_t size = -1;     // total size, -1 while not known
};

// One request on the wire.
struct InputRequest {
  int64_t position = 0;  // byte offset where the read starts; ignored by a size query
  uint32_t length = 0;   // 0: size query; otherwise at most this many bytes
};

void EncodeInputRequest(const InputRequest& request, uint8_t out[kInputRequestBytes]);
// The reply's leading value (InputReply): a byte count, the size, or -1.
int64_t DecodeInputReply(const uint8_t in[kInputReplyBytes]);

// kSend is for the channels: a write to a closed socket is an error, never SIGPIPE. kWrite is
// plain write(2), for standard output, where a closed reader must end the process by SIGPIPE.
enum class Transfer { kRead, kSend, kWrite };

// Moves exactly n bytes on a descriptor, repeating calls cut short or interrupted by a signal.
// Returns 0 on success, -1 when the peer closed or any other error occurred.
int all(int fd, void* buf, size_t n, Transfer direction);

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
