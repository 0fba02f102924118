/*
 * Converts requests and replies to and from their fixed byte layout with shifts, so the result
 * depends neither on the host's byte order nor on struct padding.
 */
#include "input_channel_wire.h"

namespace vel {
namespace {

void put_le(uint64_t v, uint8_t* out, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_le(const uint8_t* in, int bytes) {
  uint64_t v = 0;
  // Widened before the shift: a byte promoted to int could not be shifted by 32 or more.
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
  return v;
}

}  // namespace

void encode_input_request(const InputRequest& request, uint8_t out[kInputRequestBytes]) {
  // The cast keeps the two's complement bits, so -2 is sent as fe and seven ff bytes.
  put_le(static_cast<uint64_t>(request.position), out, 8);
  put_le(request.length, out + 8, 4);
}

InputRequest decode_input_request(const uint8_t in[kInputRequestBytes]) {
  return InputRequest{static_cast<int64_t>(get_le(in, 8)), static_cast<uint32_t>(get_le(in + 8, 4))};
}

void encode_input_reply(int64_t value, uint8_t out[kInputReplyBytes]) {
  put_le(static_cast<uint64_t>(value), out, 8);
}

int64_t decode_input_reply(const uint8_t in[kInputReplyBytes]) { return static_cast<int64_t>(get_le(in, 8)); }

}  // namespace vel
