/*
 * Sends one table of route strings through both alsa_route and tiny_route, so each row shows
 * whether the two agree on the same input.
 */
#include "route.h"

#include <gtest/gtest.h>

#include <string>

namespace vel::shim {
namespace {

TEST(Route, TableForBothLibraries) {
  struct Case {
    const char* route;
    const char* alsa;  // null: refused
    bool tiny;
    uint32_t card, device;
  };
  // After the "plughw:" prefix alsa_route returns the text unchecked, so rows such as
  // "plughw:32,0" give a name there while tiny_route refuses them. Matching is case sensitive,
  // hence the refused "Speaker".
  const Case cases[] = {
      {"speaker", "default", true, 0, 0},
      {"plughw:1,0", "plughw:1,0", true, 1, 0},
      {"plughw:31,31", "plughw:31,31", true, 31, 31},
      {"plughw:1,0x", "plughw:1,0x", false, 0, 0},
      {"plughw:32,0", "plughw:32,0", false, 0, 0},
      {"plughw:0,32", "plughw:0,32", false, 0, 0},
      {"plughw:-1,0", "plughw:-1,0", false, 0, 0},
      {"plughw:1", "plughw:1", false, 0, 0},
      {"plughw:,0", "plughw:,0", false, 0, 0},
      {"plughw:99999999999,0", "plughw:99999999999,0", false, 0, 0},
      {"plughw:", "plughw:", false, 0, 0},
      {"hw:0,0", nullptr, false, 0, 0},
      {"Speaker", nullptr, false, 0, 0},
      {"", nullptr, false, 0, 0},
      {nullptr, nullptr, false, 0, 0},
  };
  for (const Case& c : cases) {
    // Building a std::string from a null pointer is undefined, so the unset row needs its own
    // label.
    std::string name = c.route ? c.route : "(unset)";
    const char* alsa = alsa_route(c.route);
    if (c.alsa == nullptr) {
      EXPECT_EQ(alsa, nullptr) << name;
    } else {
      ASSERT_NE(alsa, nullptr) << name;
      EXPECT_STREQ(alsa, c.alsa) << name;
    }
    // 99 is outside 0..31, so a success that left an output unwritten would fail the comparison.
    uint32_t card = 99, device = 99;
    EXPECT_EQ(tiny_route(c.route, &card, &device), c.tiny) << name;
    if (c.tiny) {
      EXPECT_EQ(card, c.card) << name;
      EXPECT_EQ(device, c.device) << name;
    }
  }
}

}  // namespace
}  // namespace vel::shim
