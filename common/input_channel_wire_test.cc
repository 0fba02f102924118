/*
 * Compares the encoded bytes with arrays written out by hand, then checks that decoding returns
 * what was encoded. The fixed arrays catch a change of byte order made in both directions at once,
 * which a round trip alone would miss.
 */
#include "input_channel_wire.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vel {
namespace {

TEST(InputChannelWire, RequestAndReplyAreLittleEndian) {
  uint8_t request[kInputRequestBytes];
  encode_input_request(InputRequest{0x0102030405060708, 65'536}, request);
  // 65,536 is 0x00010000, so the third of the four length bytes is the 1.
  const uint8_t want[] = {8, 7, 6, 5, 4, 3, 2, 1, 0x00, 0x00, 0x01, 0x00};
  EXPECT_EQ(0, std::memcmp(request, want, sizeof want));

  encode_input_request(InputRequest{-2, 0}, request);
  const uint8_t want_negative[] = {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(request, want_negative, sizeof want_negative));

  const uint8_t minus_one[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(decode_input_reply(minus_one), -1);
  // 0xe8 + 3 * 256 = 232 + 768 = 1000.
  const uint8_t thousand[8] = {0xe8, 0x03, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(decode_input_reply(thousand), 1000);
}

// What one side encodes the other decodes unchanged, at the ends of every field's range.
TEST(InputChannelWire, BothDirectionsRoundTrip) {
  // Negative positions and a length above kMaxInputRead must survive too: the codec checks no
  // ranges, and refusing a request is left to the worker that serves it.
  const InputRequest requests[] = {
      {0, 0}, {-1, 1}, {INT64_MIN, kMaxInputRead}, {INT64_MAX, kMaxInputRead + 1}, {1, UINT32_MAX},
  };
  for (const InputRequest& r : requests) {
    uint8_t bytes[kInputRequestBytes];
    encode_input_request(r, bytes);
    const InputRequest back = decode_input_request(bytes);
    EXPECT_EQ(back.position, r.position);
    EXPECT_EQ(back.length, r.length);
  }
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{65536}, INT64_MIN, INT64_MAX}) {
    uint8_t bytes[kInputReplyBytes];
    encode_input_reply(v, bytes);
    EXPECT_EQ(decode_input_reply(bytes), v);
  }
  uint8_t size_reply[kInputReplyBytes];
  encode_input_reply(0x1122334455667788, size_reply);
  const uint8_t want[] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(0, std::memcmp(size_reply, want, sizeof want));
}

}  // namespace
}  // namespace vel
