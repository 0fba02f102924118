/*
 * Compares the output of format_status with the exact expected text for default and filled values,
 * then tries the size limit from both sides.
 */
#include "status_line.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vel::shim {
namespace {

TEST(StatusLine, HeartbeatAndFullLine) {
  char buf[256];
  StatusValues heartbeat;
  size_t n = format_status(heartbeat, buf, sizeof buf);
  EXPECT_STREQ(buf,
               "{\"player_hook\":false,\"started\":false,\"position_ms\":-1,\"duration_ms\":0,"
               "\"playing\":false,\"pcm_error\":0,\"pcm_written\":false,\"frame_seen\":false,"
               "\"width\":0,\"height\":0}\n");
  EXPECT_EQ(n, std::strlen(buf));

  // Positional initialisers follow the field order of StatusValues, so reordering its fields
  // changes what this line tests.
  StatusValues v{true, true, INT32_MAX, 245000, true, -22, true, true, 1920, 1080};
  format_status(v, buf, sizeof buf);
  EXPECT_STREQ(buf,
               "{\"player_hook\":true,\"started\":true,\"position_ms\":2147483647,\"duration_ms\":245000,"
               "\"playing\":true,\"pcm_error\":-22,\"pcm_written\":true,\"frame_seen\":true,"
               "\"width\":1920,\"height\":1080}\n");

  // The longest possible line still fits the writer's 256-byte buffer.
  StatusValues worst{true, false, INT32_MIN, INT32_MIN, false, INT32_MIN, false, false, INT32_MIN, INT32_MIN};
  // INT32_MIN prints as 11 characters, the widest a 32-bit %d gets, and it fills all five number
  // fields.
  EXPECT_GT(format_status(worst, buf, sizeof buf), 0u);
  // The same values need far more than 20 bytes, so the result is 0, not a partial length.
  EXPECT_EQ(format_status(worst, buf, 20), 0u);
}

}  // namespace
}  // namespace vel::shim
