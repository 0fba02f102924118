/*
 * Runs a table of errors through both lookupErrorCode and safeError, so each row pins an event
 * code and its message together. The rows cover plain, lookup, deadline and cancelled errors,
 * wrapped forms, texts with links, and the 240-byte limit.
 */
#include "protocol/error.h"

#include <gtest/gtest.h>

namespace mvw {
namespace {

TEST(ErrorText, CodesAndSafeMessages) {
  using End = vel::Context::End;
  // Holds a link, so the "cut transfer" row shows that a deadline cause picks the message before
  // the link check is reached.
  const std::string link = "Get \"https://cdn.example/v.mp4\": connection reset";
  const std::string plainLink = "fetch http://x/y failed";
  struct Case {
    // Printed when a check fails, to tell which row broke, since the loop carries on after a
    // failed EXPECT_EQ.
    const char* name;
    Error err;
    // The two results are independent: the "none" row expects an empty message yet still the
    // fallback code, because lookupErrorCode does not test whether an error is set.
    std::string code, message;
  } cases[] = {
      {"none", Error(), "stream_unavailable", ""},
      {"plain", Error("Unknown command"), "stream_unavailable", "Unknown command"},
      {"lookup", Error::lookup("not_found", "Video not found"), "not_found", "Video not found"},
      {"lookup timeout", Error::lookup("timeout", "YouTube lookup timed out"), "timeout",
       "YouTube lookup timed out"},
      {"deadline", Error::fromContext(End::deadline), "timeout", "Network request timed out"},
      {"wrapped deadline", Error::wrap("read body", Error::fromContext(End::deadline)), "timeout",
       "Network request timed out"},
      {"cut transfer", Error::causedBy(link, Error::Cause::deadline), "timeout", "Network request timed out"},
      {"cancelled", Error::fromContext(End::cancelled), "cancelled", "context canceled"},
      {"wrapped cancel", Error::wrap("probe", Error::fromContext(End::cancelled)), "cancelled",
       "probe: context canceled"},
      {"wrapped lookup", Error::wrap("outer", Error::lookup("search_unavailable", "x")), "search_unavailable",
       "outer: x"},
      {"https link", Error(link), "stream_unavailable", "Network stream failed; retry or choose another video"},
      {"http link", Error(plainLink), "stream_unavailable",
       "Network stream failed; retry or choose another video"},
      {"long", Error(std::string(300, 'x')), "stream_unavailable", std::string(240, 'x')},
      {"exactly 240", Error(std::string(240, 'y')), "stream_unavailable", std::string(240, 'y')},
      {"long with link", Error(std::string(300, 'x') + "https://a"), "stream_unavailable",
       "Network stream failed; retry or choose another video"},
      // Every scheme is a link, in any letter case.
      {"refused redirect", Error("Get \"ftp://files.example/v.mp4\": Invalid video redirect"), "stream_unavailable",
       "Network stream failed; retry or choose another video"},
      {"capitals", Error("see HTTPS://cdn.example/v"), "stream_unavailable",
       "Network stream failed; retry or choose another video"},
      {"odd scheme", Error("open x-vel+1.a://thing"), "stream_unavailable",
       "Network stream failed; retry or choose another video"},
      {"no scheme", Error("ratio 1://2 and ://x"), "stream_unavailable", "ratio 1://2 and ://x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lookupErrorCode(c.err), c.code) << c.name;
    // The "long with link" row has its link at byte 300, past the cut, so it passes only if the
    // whole text is searched before cutting.
    EXPECT_EQ(safeError(c.err), c.message) << c.name;
  }
}

}  // namespace
}  // namespace mvw
