#include "catalog/idna.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vel::soundcloud {
namespace {

// One or two names per setting the host parser asks UTS #46 for.
TEST(IdnaToAscii, SettingsOfTheHostParser) {
  struct Case {
    const char* name;
    const char* ascii;  // nullptr: refused
  } cases[] = {
      // CheckHyphens false: hyphens at a label's ends and in the third and fourth place stay.
      {"a\u2020--", "xn--a---kp0a"},
      {"-\u2020", "xn----xhn"},
      {"x-.\u00DF", "x-.xn--zca"},
      // UseSTD3ASCIIRules false: symbols that map to or are ASCII punctuation are kept.
      {"\u2260", "xn--1ch"},
      {"\u2474.com", "(1).com"},
      // Non-transitional: sharp s, final sigma and a joiner after a virama are encoded, not folded.
      {"fa\u00DF.example", "xn--fa-hia.example"},
      {"\u03B2\u03CC\u03BB\u03BF\u03C2", "xn--nxasmm1c"},
      {"\u0915\u094D\u200D\u0937", "xn--11b2ezcw70k"},
      // CheckJoiners: a joiner anywhere else refuses the name.
      {"a\u200Db", nullptr},
      {"\u200D.example", nullptr},
      // CheckBidi: a label mixing right-to-left and left-to-right letters.
      {"\u064Aa", nullptr},
      {"\u064A.1", nullptr},
      // Disallowed code points, bad Punycode, text that is not UTF-8.
      {"\uFFFD.com", nullptr},
      {"xn--te\u0161la", nullptr},
      {"\u00E9xn--a.xn--a", nullptr},
      {"\xC3(.com", nullptr},
      // Ignored code points vanish; a name of nothing else comes out empty.
      {"a\u00ADb", "ab"},
      {"\u00AD", ""},
  };
  for (const auto& c : cases) {
    const auto ascii = idna_to_ascii(c.name);
    if (c.ascii == nullptr) {
      EXPECT_FALSE(ascii) << c.name << " -> " << ascii.value_or("");
    } else {
      ASSERT_TRUE(ascii) << c.name;
      EXPECT_EQ(*ascii, c.ascii) << c.name;
    }
  }
}

// VerifyDnsLength false: no limit on labels or names, and an ASCII form much longer than the name
// (which takes a second pass into a larger buffer) comes out whole.
TEST(IdnaToAscii, NoLengthLimits) {
  const std::string label(80, 'x');
  const auto long_label = idna_to_ascii(label + "\u00DF");
  ASSERT_TRUE(long_label);
  EXPECT_EQ(long_label->substr(0, 4 + label.size()), "xn--" + label);

  std::string name;
  for (int i = 0; i < 100; ++i) name += "\u3300";  // square apaato: four kana each
  const auto expanded = idna_to_ascii(name + "." + name);
  ASSERT_TRUE(expanded);
  EXPECT_GT(expanded->size(), name.size() * 2 + 64);
  EXPECT_EQ(expanded->substr(0, 4), "xn--");
  EXPECT_EQ(expanded->find('.'), expanded->size() / 2);
}

// The processor is opened by whichever thread comes first; threads that ask at the same moment all
// get a result (run alone, each test is a new process, so this is the first use; the thread-sanitizer
// pass checks the opening).
TEST(IdnaToAscii, FirstUseFromManyThreadsAtOnce) {
  std::atomic<bool> go{false};
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (idna_to_ascii("fa\u00DF.example") == "xn--fa-hia.example") ++right;
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right.load(), 8);
}

}  // namespace
}  // namespace vel::soundcloud
