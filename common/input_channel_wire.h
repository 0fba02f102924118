// The wire format of an input channel between the worker and the stream-copy bridge.
//
// The bridge fetches nothing itself: it reads each of its two inputs through a Unix-domain socket pair
// whose other end the worker serves, one request and one complete reply at a time. The worker's server
// and the bridge's client both encode and decode through this header, so the two ends cannot drift
// apart. Little-endian throughout:
//
//   request (bridge to worker), kInputRequestBytes = 12 bytes: position (signed 64-bit), then length
//     (unsigned 32-bit). Length 0 asks for the total size (the position is ignored); 1 to
//     kMaxInputRead (65,536) asks for at most that many bytes from the position.
//   reply (worker to bridge): kInputReplyBytes = 8 bytes, a signed 64-bit value, followed for a read
//     by that many bytes:
//     read: the number of bytes that follow (1 to the length), or 0 at the end of the stream;
//     size: the total size in bytes, or -1 while it is unknown.
//
// A request the worker refuses (a length above kMaxInputRead, a negative position, a position plus
// length beyond the signed 64-bit range) or cannot serve gets no reply: the worker shuts the channel
// down instead, and the bridge sees the end of its input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vel {

inline constexpr size_t kInputRequestBytes = 12;
inline constexpr size_t kInputReplyBytes = 8;
// The most one read request may ask for.
inline constexpr uint32_t kMaxInputRead = 65536;

struct InputRequest {
  int64_t position = 0;  // byte offset where the read starts; ignored by a size query
  uint32_t length = 0;   // 0: size query; otherwise at most this many bytes
};

void encode_input_request(const InputRequest& request, uint8_t out[kInputRequestBytes]);
InputRequest decode_input_request(const uint8_t in[kInputRequestBytes]);

// A reply's leading value: a byte count, a size, or -1.
void encode_input_reply(int64_t value, uint8_t out[kInputReplyBytes]);
int64_t decode_input_reply(const uint8_t in[kInputReplyBytes]);

}  // namespace vel
