#include "session/control_line.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace mvw {
namespace {

TEST(ControlLine, Format) {
  ControlState s;
  s.sequence = 1;
  s.volume = 55;
  s.x = 0, s.y = 0, s.w = 1024, s.h = 768;
  EXPECT_EQ(formatControlLine(s), "1 state 0 55 0 0 1024 768 0 0 0\n");
  s.sequence = UINT64_MAX;
  s.paused = true;
  s.volume = 150;
  s.w = -5;
  s.seekSeq = 2;
  s.seekMS = INT64_MIN;
  s.hidden = 7;
  EXPECT_EQ(formatControlLine(s), "18446744073709551615 state 1 150 0 0 -5 768 2 -2147483648 7\n");
  // Fields past 32 bits are written at the edge of that range, which the player side can read.
  s.seekMS = 5'000'000'000;
  s.x = INT64_MIN;
  s.volume = int64_t{1} << 40;
  EXPECT_EQ(formatControlLine(s),
            "18446744073709551615 state 1 2147483647 -2147483648 0 -5 768 2 2147483647 7\n");
}

TEST(ControlLine, WritesThroughTheTemporaryFile) {
  char tmpl[] = "/tmp/control-line-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ControlState s;
  s.sequence = 3;
  ASSERT_EQ(writeControlLine(dir, s), "");
  std::ifstream in(dir + "/control");
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "3 state 0 0 0 0 0 0 0 0 0\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/control.tmp"));
  std::filesystem::remove_all(dir);
  // After the session directory is gone the write fails, names the file and leaves nothing behind.
  const std::string err = writeControlLine(dir, s);
  EXPECT_EQ(err, "open " + dir + "/control.tmp: no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace mvw
