/*
 * Logs four lines through a collecting callback and one more after it is removed, then checks
 * which arrived and where they were cut.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
std::vector<std::string> lines;
void collect(const char* line) { lines.push_back(line); }
}  // namespace

TEST(TubeLog, DropsLinksCutsLongLinesAndStopsWithoutCallback) {
  lines.clear();
  tube::set_log_callback(collect);
  Tube_log("open %s", "http://127.0.0.1/x");
  Tube_log("open %s", "HTTPS://upper-case is not a link by this rule");
  Tube_log("%s", std::string(600, 'a').c_str());
  Tube_log("%s https://", std::string(600, 'b').c_str());  // the link falls beyond the cut
  tube::set_log_callback(nullptr);
  Tube_log("after");
  // The first line is dropped for its link and the last finds no callback.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "open HTTPS://upper-case is not a link by this rule");
  EXPECT_EQ(lines[1], std::string(511, 'a'));
  EXPECT_EQ(lines[2], std::string(511, 'b'));
}
