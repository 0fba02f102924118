/*
 * Tests the MP4 signature check and the ID filter with tables, and the choose-and-verify loop with
 * a scripted probe in place of the network. `Recorder` fails the URLs it is told to and logs the
 * probes and diagnostics, so the tests can count passes and compare messages. The selections come
 * from JSON through `readSelection`, so the real format choice takes part.
 */
#include "resolve/probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace mvw {
namespace {

// Writes `size` in big-endian order, then the type, then pads with zeros or cuts to `total` bytes.
// A `total` of 11 thus gives a header one byte too short.
std::string box(uint32_t size, const char* type, size_t total = 16) {
  std::string b;
  b.push_back(static_cast<char>(size >> 24));
  b.push_back(static_cast<char>(size >> 16));
  b.push_back(static_cast<char>(size >> 8));
  b.push_back(static_cast<char>(size));
  b += type;
  b.resize(total, '\0');
  return b;
}

TEST(Mp4BoxStart, Table) {
  struct Case {
    std::string bytes;
    bool ok;
  } cases[] = {
      {box(32, "ftyp"), true},  {box(0, "ftyp"), true},  {box(1, "ftyp"), true},  {box(8, "moov"), true},
      {box(8, "styp"), true},   {box(8, "free"), true},  {box(8, "wide"), true},  {box(4, "ftyp"), false},
      {box(2, "ftyp"), false},  {box(7, "ftyp"), false}, {box(32, "mdat"), false}, {box(32, "FTYP"), false},
      {box(32, "ftyp", 11), false}, {box(32, "ftyp", 12), true}, {"", false},
      {"<html><body>Forbidden</body></html>", false},
  };
  // `PrintToString` makes the zero bytes in a failing case visible.
  for (const auto& c : cases) EXPECT_EQ(mp4BoxStart(c.bytes), c.ok) << testing::PrintToString(c.bytes);
}

TEST(SafeID, Table) {
  EXPECT_EQ(safeID("137"), "137");
  EXPECT_EQ(safeID(""), "");
  EXPECT_EQ(safeID("hls-1080p_x"), "hls-1080p_x");
  EXPECT_EQ(safeID(std::string(32, 'a')), std::string(32, 'a'));
  // 32 bytes is the longest text kept, so 33 is the first length refused.
  EXPECT_EQ(safeID(std::string(33, 'a')), "unknown");
  EXPECT_EQ(safeID("a b"), "unknown");
  // The accented letter is two bytes outside ASCII, and either one is enough for refusal.
  EXPECT_EQ(safeID("caf\xC3\xA9"), "unknown");
  EXPECT_EQ(safeID("https"), "https");
}

// Metadata with a muxed 360p stream, a 720p picture stream and two sound streams.
selection metadata() {
  selection s;
  EXPECT_TRUE(readSelection(R"({"id":"abcdefghijk","formats":[
      {"format_id":"18","url":"https://cdn.example.com/m360.mp4","vcodec":"avc1","acodec":"mp4a.40.2","height":360},
      {"format_id":"136","url":"https://cdn.example.com/v720.mp4","vcodec":"avc1","acodec":"none","height":720},
      {"format_id":"140","url":"https://cdn.example.com/a140.m4a","vcodec":"none","acodec":"mp4a.40.2","asr":44100,"abr":128},
      {"format_id":"139","url":"https://cdn.example.com/a139.m4a","vcodec":"none","acodec":"mp4a.40.2","asr":44100,"abr":48}]})",
                            s));
  return s;
}

struct Recorder {
  // `playable` probes video and audio from separate threads, so both callbacks lock before
  // touching the shared lists.
  std::mutex mu;
  std::vector<std::string> probed;
  std::vector<std::string> diagnostics;
  std::set<std::string> failing;

  ProbeFn probe() {
    // The callbacks capture `this`, so the recorder must outlive the functions it returns.
    return [this](const vel::ContextPtr&, const format& f) {
      std::lock_guard<std::mutex> lock(mu);
      probed.push_back(f.URL);
      return failing.count(f.URL) ? Error("Stream HTTP 403") : Error();
    };
  }
  DiagnosticFn diag() {
    return [this](const std::string& t) {
      std::lock_guard<std::mutex> lock(mu);
      diagnostics.push_back(t);
    };
  }
};

TEST(Playable, FailedAudioIsChosenAgainWithoutIt) {
  Recorder r;
  // The first pass picks 136 with 140 and loses the sound stream; the second keeps 136 and falls
  // back to 139. That gives one failure line and one success line.
  r.failing = {"https://cdn.example.com/a140.m4a"};
  selection s = metadata();
  choice c;
  Error err = playable(vel::Context::background(), 720, s, r.probe(), r.diag(), c);
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(c.DASH);
  EXPECT_EQ(c.Audio.ID, "139");
  ASSERT_EQ(r.diagnostics.size(), 2u);
  EXPECT_EQ(r.diagnostics[0], "MP4 verification failed: Stream HTTP 403");
  // The metadata names no protocol, and an empty text passes the ID filter unchanged, hence the
  // bare "protocol=".
  EXPECT_EQ(r.diagnostics[1], "MP4 verified: video_itag=136 protocol= height=720 split=true");
  EXPECT_EQ(s.Formats.size(), 3u);  // the failed URL is gone from the caller's copy
}

TEST(Playable, AfterAFailedCheckTheLastCheckErrorWins) {
  Recorder r;
  // The 720p picture fails first, then the muxed 360p stream. Only sound is left, so the third
  // choice fails and the earlier check's error is returned.
  r.failing = {"https://cdn.example.com/v720.mp4", "https://cdn.example.com/m360.mp4"};
  selection s = metadata();
  choice c;
  Error err = playable(vel::Context::background(), 720, s, r.probe(), r.diag(), c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "Stream HTTP 403");  // not the format choice's text
  EXPECT_EQ(r.diagnostics.size(), 2u);
  for (const auto& d : r.diagnostics) EXPECT_EQ(d, "MP4 verification failed: Stream HTTP 403");
}

TEST(Playable, AtMostThreePasses) {
  Recorder r;
  selection s;
  std::string json = R"({"formats":[)";
  for (int i = 0; i < 5; ++i) {
    // Each entry has its own URL, so a failed pass removes exactly one of the five and candidates
    // still remain when the pass limit is reached.
    json += std::string(i ? "," : "") + R"({"url":"https://cdn.example.com/m)" + std::to_string(i) +
            R"(.mp4","vcodec":"avc1","acodec":"mp4a.40.2","height":)" + std::to_string(480 - i) + "}";
    r.failing.insert("https://cdn.example.com/m" + std::to_string(i) + ".mp4");
  }
  ASSERT_TRUE(readSelection(json + "]}", s));
  choice c;
  Error err = playable(vel::Context::background(), 480, s, r.probe(), r.diag(), c);
  EXPECT_EQ(err.text(), "Stream HTTP 403");
  // Muxed streams need one probe per pass, so three probes mean three passes.
  EXPECT_EQ(r.probed.size(), 3u);
}

TEST(Playable, NoCompatibleFormatIsTheChoiceError) {
  Recorder r;
  selection s;
  ASSERT_TRUE(readSelection(R"({"formats":[{"url":"https://cdn.example.com/x.webm","ext":"webm","vcodec":"vp9","height":720}]})", s));
  choice c;
  Error err = playable(vel::Context::background(), 720, s, r.probe(), r.diag(), c);
  EXPECT_EQ(err.text(), kNoCompatibleStream);
  // The choice fails before any thread starts, so nothing is fetched.
  EXPECT_TRUE(r.probed.empty());
}

TEST(Playable, EndedContextStopsAfterTheFailedPass) {
  Recorder r;
  r.failing = {"https://cdn.example.com/v720.mp4"};
  auto ctx = vel::Context::with_cancel(vel::Context::background());
  // The context has ended before the call, yet the first pass still runs because this probe
  // ignores it.
  ctx->cancel();
  selection s = metadata();
  choice c;
  Error err = playable(ctx, 720, s, r.probe(), r.diag(), c);
  // The context's end takes precedence over the "Stream HTTP 403" of the failed picture stream.
  EXPECT_EQ(err.cause(), Error::Cause::cancelled);
  // Two probes are the picture and sound of a single pass.
  EXPECT_EQ(r.probed.size(), 2u);
}

}  // namespace
}  // namespace mvw
