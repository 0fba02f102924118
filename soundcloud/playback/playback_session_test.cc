/*
 * Checks the pure steps of a playback session, with no network, threads or audio: choosing stream
 * candidates, finding the start segment and reading the command. Each test runs a table of inputs
 * through one function and prints the failing input, so a new case is usually one more row.
 */
#include "playback/playback_session.h"

#include <gtest/gtest.h>

namespace vel::soundcloud {
namespace {

// Builds an entry that passes the protocol check by default, so a row shows only what it varies.
json fmt(const char* id, const char* url, const char* protocol = "m3u8_native") {
  return json{{"format_id", id}, {"url", url}, {"protocol", protocol}};
}

TEST(StreamCandidates, Table) {
  const char* aac = "https://cf-hls-media.sndcdn.com/a/playlist.m3u8";
  const char* mp3 = "https://cf-hls-media.sndcdn.com/m/playlist.m3u8";
  struct Case {
    json formats;
    std::map<std::string, std::string> want;
  };
  json preview = fmt("hls_aac_160", "https://cf-hls-media.sndcdn.com/preview/x.m3u8");
  json minus10 = fmt("hls_aac_160", aac);
  // The integer and floating-point forms differ on purpose: the first excludes the entry, the
  // second does not.
  minus10["preference"] = -10;
  json minus10f = fmt("hls_aac_160", aac);
  minus10f["preference"] = -10.0;
  // Besides plain matches, the rows pin down case folding of ids, URL normalisation (upper-case
  // host and the default port 443 dropped), the last of two equal slots winning, and malformed
  // entries being skipped without an error.
  const Case cases[] = {
      {json::array({fmt("hls_aac_160", aac), fmt("hls_mp3_128", mp3)}),
       {{"hls_aac_160_url", aac}, {"hls_mp3_128_url", mp3}}},
      {json::array({fmt("HLS_AAC_96", aac)}), {{"hls_aac_160_url", aac}}},
      {json::array({fmt("hls_aac_160", "HTTPS://CF-HLS-MEDIA.SNDCDN.COM:443/a/playlist.m3u8")}),
       {{"hls_aac_160_url", aac}}},
      {json::array({fmt("hls_aac_preview", aac), fmt("hls_aes_aac", aac), preview}), {}},
      {json::array({minus10}), {}},
      {json::array({minus10f}), {{"hls_aac_160_url", aac}}},
      {json::array({fmt("hls_aac_160", aac, "hls"), fmt("hls_aac", aac), fmt("http_mp3_128", mp3)}), {}},
      {json::array({fmt("hls_opus_64", aac), fmt("hls_aac_160", "https://evil.example/x.m3u8")}), {}},
      {json::array({fmt("hls_mp3_128", mp3), fmt("hls_mp3_128", aac)}), {{"hls_mp3_128_url", aac}}},
      {json::array({42, json{{"url", 5}}, json{{"format_id", 7}, {"url", aac}, {"protocol", "m3u8_native"}}}), {}},
      {json::object(), {}},
  };
  for (const auto& c : cases) {
    json result = {{"id", "1"}, {"formats", c.formats}};
    EXPECT_EQ(collect_stream_candidates(result), c.want) << c.formats.dump();
  }
  // A missing "formats" and a result that is not an object both give an empty map.
  EXPECT_TRUE(collect_stream_candidates(json{{"id", "1"}}).empty());
  EXPECT_TRUE(collect_stream_candidates(json::array()).empty());
}

// The URL is the same for each segment because only the durations matter to select_start_segment.
std::vector<MediaSegment> segments(std::initializer_list<double> durations) {
  std::vector<MediaSegment> out;
  for (double d : durations) {
    MediaSegment s;
    s.url = *parse_url("https://cf.sndcdn.com/s");
    s.duration = d;
    out.push_back(s);
  }
  return out;
}

TEST(StartSegment, Table) {
  auto segs = segments({10, 10, 5});
  struct Case {
    uint32_t position_ms;
    std::optional<size_t> index;
    double skip;
  };
  // Segments end at 10, 20 and 25 s. The rows sit on both sides of those ends: 9999 ms is still
  // segment 0, 10000 ms is segment 1 with no skip, and 25000 ms is past everything.
  const Case cases[] = {
      {0, 0, 0}, {9999, 0, 9.999}, {10000, 1, 0}, {12500, 1, 2.5}, {24999, 2, 4.999}, {25000, std::nullopt, 0},
      {2147483647, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto start = select_start_segment(segs, c.position_ms);
    ASSERT_EQ(start.has_value(), c.index.has_value()) << c.position_ms;
    if (start) {
      EXPECT_EQ(start->index, *c.index) << c.position_ms;
      // Compared with a tolerance, since values such as 24.999 - 20 are not exact in binary.
      EXPECT_NEAR(start->skip_seconds, c.skip, 1e-9) << c.position_ms;
    }
  }
}

TEST(PlaybackCommand, Checks) {
  // Lays the patch over a valid command, so a refusal can only come from the patched member.
  auto base = [](json patch) {
    json c = {{"cmd", "play"}, {"uri", "soundcloud:tracks:42"}, {"stream_id", 3}};
    for (auto& [k, v] : patch.items()) c[k] = v;
    return c;
  };
  EXPECT_TRUE(read_playback_command(base({})));
  // Covers both edges of the limits: 33 digits fail here while 32 pass below, and 4294967296 is
  // one more than a uint32_t holds.
  for (json bad : {json{{"uri", "soundcloud:tracks:"}}, json{{"uri", "soundcloud:tracks:" + std::string(33, '1')}},
                   json{{"uri", "soundcloud:tracks:12a"}}, json{{"uri", 42}}, json{{"stream_id", 0}},
                   json{{"stream_id", 4294967296ull}}, json{{"stream_id", 1.5}}, json{{"stream_id", "7"}},
                   json{{"stream_id", -1}}})
    EXPECT_FALSE(read_playback_command(base(bad))) << bad.dump();
  EXPECT_TRUE(read_playback_command(base({{"uri", "soundcloud:tracks:" + std::string(32, '9')}})));
  EXPECT_EQ(read_playback_command(base({{"stream_id", 4294967295ull}}))->stream_id, 4294967295u);
  struct Pos {
    json value;
    uint32_t want;
  };
  // Unlike the uri and id, a bad position never refuses the command: it reads as 0, and 4000000000
  // is clamped.
  for (const Pos& p : {Pos{1500, 1500}, Pos{4000000000ull, 2147483647}, Pos{-5, 0}, Pos{2.5, 0}, Pos{"10", 0},
                       Pos{nullptr, 0}})
    EXPECT_EQ(read_playback_command(base({{"position_ms", p.value}}))->position_ms, p.want) << p.value.dump();
}

}  // namespace
}  // namespace vel::soundcloud
