/*
 * Pins the exact bytes the JSON writers append and the limits the nesting check accepts. The tests
 * are tables: each row holds an input and its expected result, and string and double rows carry
 * one expected text per format or form. Finite doubles are also parsed back, so a text must match
 * its row and still give the same value. The nesting rows call the check alone, with no parser
 * behind it, so some of their texts are not complete JSON.
 */
#include "json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace vel {
namespace {

constexpr JsonTextFormat kPlain{};
constexpr JsonTextFormat kMarkupSafe{.escape_markup = true, .replace_ill_formed = true};

// Starts from an empty string, so the result is exactly what one call appends, surrounding
// quotation marks included.
std::string quoted(std::string_view s, const JsonTextFormat& f) {
  std::string out;
  append_json_string(out, s, f);
  return out;
}

// Each option changes only what it names; the escapes JSON itself requires are the same in both.
TEST(JsonText, StringOptions) {
  struct Case {
    // The input is a std::string with an explicit length where it holds U+0000; a plain C string
    // would end there.
    std::string in, plain, markup_safe;
  } cases[] = {
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\"", "\"\\u0000\\u001f\x7f\""},
      {"Tom & Jerry <live>", R"("Tom & Jerry <live>")", R"("Tom \u0026 Jerry \u003clive\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\xE2\x80\xA8|\xE2\x80\xA9\"", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xEF\xBF\xBD", "\"caf\xC3\xA9 \xEF\xBF\xBD\"", "\"caf\xC3\xA9 \xEF\xBF\xBD\""},
      {"a\xFF" "b\xE2\x82", "\"a\xFF" "b\xE2\x82\"", R"("a\ufffdb\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.in, kPlain), c.plain) << c.in;
    EXPECT_EQ(quoted(c.in, kMarkupSafe), c.markup_safe) << c.in;
  }
  // The options apart from each other.
  EXPECT_EQ(quoted("<\xFF", {.escape_markup = true}), "\"\\u003c\xFF\"");
  // With only replacement on, "<" and the well-formed U+2028 stay raw while the stray FF is
  // replaced.
  EXPECT_EQ(quoted("<\xFF\xE2\x80\xA8", {.replace_ill_formed = true}), "\"<\\ufffd\xE2\x80\xA8\"");
}

TEST(JsonText, ShortestDoublesInBothForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The forms part at 1e-6, fixed in bare but exponent in pointed; both leave fixed notation at
  // 1e21.
  struct Case {
    double in;
    const char* bare;
    const char* pointed;
  } cases[] = {
      {30.0, "30", "30.0"},
      {29.97, "29.97", "29.97"},
      {-2.5, "-2.5", "-2.5"},
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {0.1, "0.1", "0.1"},
      {0.001, "0.001", "0.001"},
      {1e-5, "0.00001", "0.00001"},
      {1e-6, "0.000001", "1e-6"},
      {9.99e-7, "9.99e-7", "9.99e-7"},
      {1e-7, "1e-7", "1e-7"},
      {1.2345e-10, "1.2345e-10", "1.2345e-10"},
      {123456.789, "123456.789", "123456.789"},
      {1e20, "100000000000000000000", "100000000000000000000.0"},
      {1e21, "1e+21", "1e21"},
      {1.5e21, "1.5e+21", "1.5e21"},
      {1.5e300, "1.5e+300", "1.5e300"},
      {std::numeric_limits<double>::denorm_min(), "5e-324", "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308", "1.7976931348623157e308"},
      {nan, "null", "null"},
      {-inf, "null", "null"},
  };
  for (const auto& c : cases) {
    std::string bare, pointed;
    append_json_double(bare, c.in, JsonDoubleForm::bare);
    append_json_double(pointed, c.in, JsonDoubleForm::pointed);
    EXPECT_EQ(bare, c.bare) << c.in;
    EXPECT_EQ(pointed, c.pointed) << c.in;
    // "null" is no number to strtod, and NaN never equals itself, so only finite values are read
    // back.
    if (std::isfinite(c.in)) {
      // Since -0.0 == 0.0, this cannot catch a lost sign of zero; the text comparison above does.
      EXPECT_EQ(std::strtod(bare.c_str(), nullptr), c.in) << bare;  // reads back to the same value
      EXPECT_EQ(std::strtod(pointed.c_str(), nullptr), c.in) << pointed;
    }
  }
  std::string ints;
  // The extremes of both overloads: the lowest int64_t has no positive counterpart, and the
  // highest uint64_t would print as -1 if taken as signed.
  append_json_integer(ints, std::numeric_limits<int64_t>::min());
  ints += ',';
  append_json_integer(ints, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ints, "-9223372036854775808,18446744073709551615");
}

TEST(JsonText, NestingCheck) {
  struct Case {
    std::string text;
    int max;
    bool within;
  } cases[] = {
      {"", 0, true},
      {"1", 0, true},
      {"[]", 0, false},
      {"[[{}]]", 3, true},
      {"[[{}]]", 2, false},
      {"[1],[2],[3]", 1, true},                   // siblings do not add up
      {R"(["[[[[", "{{{{"])", 1, true},           // brackets inside strings do not count
      {R"(["\"[[[["])", 1, true},                 // nor after an escaped quotation mark
      {R"(["\\", [[]]])", 2, false},              // an escaped reverse solidus ends nothing
      {std::string(10000, '[') + std::string(10000, ']'), 10000, true},
      {std::string(10001, '['), 10000, false},
  };
  // The message is cut to 40 characters because the deep rows run to 20000 brackets.
  for (const auto& c : cases) EXPECT_EQ(json_nesting_within(c.text, c.max), c.within) << c.text.substr(0, 40);
}

}  // namespace
}  // namespace vel
