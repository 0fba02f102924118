/*
 * Runs parseInt64 over one table of texts and checks both its result and its output argument, so
 * plain values, refused syntax and overflow past 64 bits go through the same loop.
 */
#include "resolve/ascii.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace mvw {
namespace {

// One reader for the numbers of headers ("Content-Length", "Content-Range"), query parameters
// ("expire") and reply fields ("contentLength", "audioSampleRate").
TEST(ParseInt64, TakesASignedDecimalAndNothingElse) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    const char* text;
    // An empty optional marks a text that must be refused, which keeps refusal distinct from a
    // parsed 0.
    std::optional<int64_t> want;
  } kCases[] = {
      {"0", 0},
      {"1234", 1234},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& c : kCases) {
    // No row expects -7, so a refused text that still wrote to the output would be noticed.
    int64_t got = -7;
    const bool ok = parseInt64(c.text, got);
    EXPECT_EQ(ok, c.want.has_value()) << '"' << c.text << '"';
    EXPECT_EQ(got, c.want.value_or(-7))
        << '"' << c.text << "\": a refused text leaves the value as it was";
  }
}

}  // namespace
}  // namespace mvw
