/*
 * Feeds chunks to the filter and compares what reaches the callback, in order and in full. The
 * cases cover which lines pass, which are refused, the length and count limits, and how chunk
 * borders and an overfull buffer are handled. The lower-casing helper is tested on its own at the
 * end.
 */
#include "session/diagnostic.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mvw {
namespace {

class DiagnosticTest : public ::testing::Test {
 protected:
  // The callback touches `sent` only when a line goes out, so it does no harm that `sent` is
  // constructed after the filter.
  vendorDiagnostic filter{[this](const std::string& m) { sent.push_back(m); }};
  std::vector<std::string> sent;

  // Checks on every call that the whole chunk is reported as taken, also when its content is
  // dropped.
  void write(const std::string& chunk) { EXPECT_EQ(filter.Write(chunk.data(), chunk.size()), chunk.size()); }
};

TEST_F(DiagnosticTest, WantedLinesAreSentTrimmedInTheirOwnCase) {
  write("  \tTPlayer: Open FAILED for media\r\n");
  write("plain progress line\n");
  write("decoder Error -5\nlibfoo.so: undefined symbol: bar\n");
  write("ERROR: ld.so: object '/proc/self/fd/3' from LD_PRELOAD cannot be preloaded: ignored.\n");
  write("file Not Found\n");
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "CedarX: TPlayer: Open FAILED for media",
                      "CedarX: decoder Error -5",
                      "CedarX: libfoo.so: undefined symbol: bar",
                      "CedarX: ERROR: ld.so: object '/proc/self/fd/3' from LD_PRELOAD cannot be preloaded: ignored.",
                      "CedarX: file Not Found",
                  }));
}

TEST_F(DiagnosticTest, LinesWithLinksOrCredentialsAreNeverSent) {
  // Each entry also holds a wanted word, so nothing but the refusal can stop it. The literal after
  // the KELVIN SIGN is split because "e" would otherwise be read as part of the hex escape.
  const char* refused[] = {
      "error opening http://127.0.0.1:4000/x",
      "error opening HTTPS://cdn.example/v.mp4",
      "failed: bad Token",
      "cannot set COOKIE",
      "error: Authorization header refused",
      "error: bearer abc",
      "failed signature check",
      "error: to\xE2\x84\xAA" "en expired",  // KELVIN SIGN lower-cases to "k"
      "error: author\xC4\xB0zation",          // capital I with dot lower-cases to "i"
      "error opening rtsp://cam.example/live",  // a link of any scheme
      "cannot read file:///mnt/SDCARD/v.mp4",
  };
  for (const char* line : refused) write(std::string(line) + "\n");
  EXPECT_TRUE(sent.empty());
  // Shows that the filter still sends after the refusals.
  write("error without secrets\n");
  EXPECT_EQ(sent, std::vector<std::string>{"CedarX: error without secrets"});
}

TEST(Diagnostic, LinesWithTheSessionsLoopbackSecretAreNeverSent) {
  std::vector<std::string> sent;
  vendorDiagnostic filter([&](const std::string& m) { sent.push_back(m); }, {"k3x9q0w2m1ab", ""});
  const char* refused[] = {
      "error opening 127.0.0.1:4100/tmpk3x9q0w2m1ab",
      "failed to read /tmpk3x9q0w2m1ab/mv.ts",
      "cannot open stream K3X9Q0W2M1AB",
  };
  for (const char* line : refused) {
    const std::string text = std::string(line) + "\n";
    filter.Write(text.data(), text.size());
  }
  EXPECT_TRUE(sent.empty());
  // Differs from the secret in its last character alone, so a partial match must not refuse it.
  const std::string other = "error opening 127.0.0.1:4100/tmpk3x9q0w2m1ac\n";  // another token
  filter.Write(other.data(), other.size());
  EXPECT_EQ(sent, std::vector<std::string>{"CedarX: error opening 127.0.0.1:4100/tmpk3x9q0w2m1ac"});
}

TEST_F(DiagnosticTest, LineLengthLimitCountsTheTrimmedLine) {
  // "error" is 5 bytes: 5 + 507 = 512 just fits, 5 + 508 = 513 is one too long.
  const std::string at512 = "error" + std::string(507, 'x');
  const std::string at513 = "error" + std::string(508, 'x');
  write("   " + at513 + "\n");
  // 518 bytes before trimming, yet it is sent.
  write("   " + at512 + "   \n");
  write("error" + std::string(595, 'y') + "\n");
  EXPECT_EQ(sent, std::vector<std::string>{"CedarX: " + at512});
}

TEST_F(DiagnosticTest, TwelveEventsAtMostThenOutputIsIgnored) {
  // Numbers 0 to 12 make 13 wanted lines; the last is dropped.
  for (int i = 0; i < 13; ++i) write("error " + std::to_string(i) + "\n");
  ASSERT_EQ(sent.size(), 12u);
  EXPECT_EQ(sent.back(), "CedarX: error 11");
  write("another error\n");
  EXPECT_EQ(sent.size(), 12u);
}

TEST_F(DiagnosticTest, ALineSplitOverChunksIsHandledOnceWhole) {
  write("decoder er");
  write("ror in fr");
  EXPECT_TRUE(sent.empty());
  // "next failed" has a wanted word but stays in the buffer without its line end.
  write("ame 7\nnext failed");
  EXPECT_EQ(sent, std::vector<std::string>{"CedarX: decoder error in frame 7"});
  // Bytes without a line end are never sent.
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(DiagnosticTest, AChunkThatOverfillsTheBufferIsDroppedWhole) {
  // The second chunk has 7,040 bytes, which makes 17,040 in the buffer.
  write(std::string(10000, 'a'));
  // This chunk holds complete lines, but with the 10,000 bytes before it the buffer passes 16,384.
  write("first error\n" + std::string(7000, 'b') + "\nsecond error\ntail of a cut ");
  EXPECT_TRUE(sent.empty());
  // The rest of the cut line counts as a line of its own.
  write("line with an error\n");
  EXPECT_EQ(sent, std::vector<std::string>{"CedarX: line with an error"});
}

TEST(LowerForMatching, MapsOnlyWhatCanMatchAsciiWords) {
  EXPECT_EQ(lowerForMatching("ErRoR"), "error");
  EXPECT_EQ(lowerForMatching("\xE2\x84\xAA\xC4\xB0"), "ki");
  EXPECT_EQ(lowerForMatching("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // other letters unchanged
  // The invalid byte is stepped over alone, so the "B" after it is still lower-cased.
  EXPECT_EQ(lowerForMatching("a\xFF" "B"), "a\xFF" "b");                  // invalid bytes kept
}

}  // namespace
}  // namespace mvw
