/*
 * Pins the exact bytes of encoded events: whole lines through encodeEvent, then strings and
 * numbers through the append functions. Full texts are compared, so a change in key order, spacing
 * or escaping fails here.
 */
#include "protocol/event.h"

#include <limits>

#include <gtest/gtest.h>

namespace mvw {
namespace {

TEST(EncodeEvent, HelloLine) {
  // "request" is passed last but written before "version", because the map sorts its keys whatever
  // the order of the initializer.
  EXPECT_EQ(encodeEvent({{"event", "hello"}, {"version", "2.0.2"}, {"hardware_tested", false}, {"request", 0}}),
            "{\"event\":\"hello\",\"hardware_tested\":false,\"request\":0,\"version\":\"2.0.2\"}\n");
}

TEST(EncodeEvent, KeysInByteOrderAndRecordsInTheirOwnOrder) {
  // A Record keeps this order, so "title" stays ahead of "channel"; an Object would swap them.
  Record item{{"id", "abc"}, {"title", "T"}, {"channel", ""}, {"source", "youtube:abc"}};
  Event ev{{"request", 5},
           {"event", "results"},
           {"items", Array{Value(item)}},
           {"Z", 1},
           {"\xC3\xA9", 2},
           {"a_b", Object{{"z", 1}, {"a", nullptr}}}};
  // Bytes compare as unsigned: "Z" (0x5A) comes before "a_b" (0x61), and the key starting with
  // 0xC3 comes last.
  EXPECT_EQ(encodeEvent(ev),
            "{\"Z\":1,\"a_b\":{\"a\":null,\"z\":1},\"event\":\"results\",\"items\":[{\"id\":\"abc\","
            "\"title\":\"T\",\"channel\":\"\",\"source\":\"youtube:abc\"}],\"request\":5,\"\xC3\xA9\":2}\n");
}

TEST(EncodeEvent, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Tom & Jerry <live>", R"("Tom \u0026 Jerry \u003clive\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xB5 \xEF\xBF\xBD", "\"caf\xC3\xA9 \xF0\x9F\x8E\xB5 \xEF\xBF\xBD\""},
      {"a\xFF" "b\xE2\x82", R"("a\ufffdb\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(EncodeEvent, Numbers) {
  struct Case {
    // The rows sit on both sides of each change of notation: 1e-6 is written out, 9.99e-7 keeps an
    // exponent. NaN and infinity have no JSON form and become null.
    double in;
    const char* want;
  } cases[] = {
      {30.0, "30"},
      {29.97, "29.97"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.2345e-10, "1.2345e-10"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonNumber(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
  std::string out;
  // UINT64_MAX fits only the unsigned alternative, so a detour through int64_t or double would
  // show here.
  appendJson(out, Value(Array{Value(INT64_MIN), Value(INT64_MAX), Value(UINT64_MAX), Value(true), Value(nullptr)}));
  EXPECT_EQ(out, "[-9223372036854775808,9223372036854775807,18446744073709551615,true,null]");
}

}  // namespace
}  // namespace mvw
