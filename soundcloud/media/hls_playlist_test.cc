#include "media/hls_playlist.h"

#include <gtest/gtest.h>

namespace vel::soundcloud {
namespace {

const Url kBase = *parse_url("https://cf-hls-media.sndcdn.com/media/x/playlist.m3u8?sig=1");

std::string doc(std::initializer_list<const char*> lines, const char* eol = "\n") {
  std::string out;
  for (const char* l : lines) out += std::string(l) + eol;
  return out;
}

TEST(HlsPlaylist, ReasonTable) {
  struct Case {
    std::string text;
    const char* reason;  // "" for success
    size_t segments;
    size_t variants;
  };
  const Case cases[] = {
      {doc({"#EXTM3U", "#EXTINF:10,", "seg0.aac", "#EXT-X-ENDLIST"}), "", 1, 0},
      {doc({"#EXTM3U", "#EXTINF:10,", "seg0.aac", "#EXT-X-ENDLIST"}, "\r\n"), "", 1, 0},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" + doc({"#EXTM3U", "#EXTINF:10,", "a", "#EXT-X-ENDLIST"}), "", 1, 0},
      {doc({"#EXTM3U", "", "   ", "#EXTINF:10,", "  a  ", "#EXT-X-ENDLIST   "}), "", 1, 0},
      {doc({"#EXTM3U", "#EXTINF:10,", "a"}), "hls_live_unsupported", 0, 0},
      {doc({"#EXTM3U", "#EXTINF:10,", "a", "#EXT-X-ENDLISTX"}), "hls_live_unsupported", 0, 0},
      {doc({"#EXTM3U", "#EXTINF:10,", "a", "#EXTINF:10,", "#EXT-X-ENDLIST"}), "hls_live_unsupported", 0, 0},
      {doc({"#EXTM3U", "#EXT-X-ENDLIST"}), "hls_live_unsupported", 0, 0},
      {doc({"#EXTM3U", "#EXT-X-STREAM-INF:BANDWIDTH=1", "v1.m3u8", "#EXT-X-STREAM-INF:X=2", "v2.m3u8"}), "", 0, 2},
      {doc({"#EXTM3U", "#EXT-X-STREAM-INF:B=1", "v1.m3u8", "#EXTINF:5,", "a", "#EXT-X-ENDLIST"}), "", 1, 0},
      {doc({"EXTM3U", "#EXTINF:10,", "a", "#EXT-X-ENDLIST"}), "hls_invalid", 0, 0},
      {"\xFF" + doc({"#EXTM3U"}), "hls_invalid", 0, 0},
      {doc({"#EXTM3U", "a", "#EXT-X-ENDLIST"}), "hls_invalid", 0, 0},
      {doc({"#EXTM3U", "#EXTINF:0,", "a", "#EXT-X-ENDLIST"}), "hls_invalid", 0, 0},
      {doc({"#EXTM3U", "#EXTINF:-1,", "a", "#EXT-X-ENDLIST"}), "hls_invalid", 0, 0},
      {doc({"#EXTM3U", "#EXTINF:nan,", "a", "#EXT-X-ENDLIST"}), "hls_invalid", 0, 0},
      {doc({"#EXTM3U", "#EXTINF:600.5,", "a", "#EXT-X-ENDLIST"}), "hls_invalid", 0, 0},
      {doc({"#EXTM3U", "#EXTINF: 10,", "a", "#EXT-X-ENDLIST"}), "hls_invalid", 0, 0},
      {doc({"#EXTM3U", "#EXTINF:1e999,", "a", "#EXT-X-ENDLIST"}), "hls_invalid", 0, 0},
      {doc({"#EXTM3U", "#EXTINF:600", "a", "#EXT-X-ENDLIST"}), "", 1, 0},
      {doc({"#EXTM3U", "#EXTINF:+4.5e1,Title, with comma", "a", "#EXT-X-ENDLIST"}), "", 1, 0},
      {doc({"#EXTM3U", "#extinf:10,", "a", "#EXT-X-ENDLIST"}), "hls_invalid", 0, 0},
      {doc({"#EXTM3U", "#EXT-X-KEY:METHOD=NONE", "#EXTINF:1,", "a", "#EXT-X-ENDLIST"}), "", 1, 0},
      {doc({"#EXTM3U", "#EXT-X-KEY:METHOD=AES-128,URI=\"k\"", "#EXTINF:1,", "a", "#EXT-X-ENDLIST"}),
       "hls_encrypted_unsupported", 0, 0},
      {doc({"#EXTM3U", "#EXT-X-KEY:method=NONE", "#EXTINF:1,", "a", "#EXT-X-ENDLIST"}),
       "hls_encrypted_unsupported", 0, 0},
      {doc({"#EXTM3U", "#EXTINF:1,", "https://evil.example/a", "#EXT-X-ENDLIST"}), "media_url_invalid", 0, 0},
      {doc({"#EXTM3U", "#EXTINF:1,", "http://cf.sndcdn.com/a", "#EXT-X-ENDLIST"}), "media_url_invalid", 0, 0},
      {doc({"#EXTM3U", "#EXT-X-STREAM-INF:B=1", "https://x.sndcdn.com:8443/v"}), "media_url_invalid", 0, 0},
      {doc({"#EXTM3U", "#EXT-X-MAP:BYTERANGE=\"10@0\"", "#EXTINF:1,", "a", "#EXT-X-ENDLIST"}), "hls_invalid", 0, 0},
      {doc({"#EXTM3U", "#EXT-X-MAP:URI=\"https://evil.example/i\"", "#EXTINF:1,", "a", "#EXT-X-ENDLIST"}),
       "media_url_invalid", 0, 0},
      {doc({"#EXTM3U", "#EXTINF:1,", "https://[::1/a", "#EXT-X-ENDLIST"}), "hls_invalid", 0, 0},
      {doc({"#EXTM3U", "#EXT-X-BYTERANGE:500", "#EXTINF:1,", "a", "#EXT-X-ENDLIST"}), "hls_invalid", 0, 0},
      {doc({"#EXTM3U", "#EXT-X-BYTERANGE:5@", "#EXTINF:1,", "a", "#EXT-X-ENDLIST"}), "hls_invalid", 0, 0},
      {doc({"#EXTM3U", "#EXT-X-BYTERANGE:0@0", "#EXTINF:1,", "a", "#EXT-X-ENDLIST"}), "hls_invalid", 0, 0},
      {doc({"#EXTM3U", "#EXT-X-BYTERANGE:10@0", "#EXTINF:1,", "a", "#EXT-X-BYTERANGE:10", "#EXTINF:1,", "b",
            "#EXT-X-ENDLIST"}),
       "hls_invalid", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_playlist(c.text, kBase);
    EXPECT_EQ(r.reason(), c.reason) << c.text;
    EXPECT_EQ(r.ok() ? r->segments.size() : 0, c.segments) << c.text;
    EXPECT_EQ(r.ok() ? r->variants.size() : 0, c.variants) << c.text;
  }
}

TEST(HlsPlaylist, SegmentFields) {
  auto r = parse_playlist(doc({"#EXTM3U", "#EXTINF:10,", "seg0.aac", "#EXTINF:2.5,", "/abs/seg1.aac",
                               "#EXT-X-ENDLIST"}),
                          kBase);
  ASSERT_TRUE(r.ok()) << r.reason();
  ASSERT_EQ(r->segments.size(), 2u);
  EXPECT_EQ(r->segments[0].url.href(), "https://cf-hls-media.sndcdn.com/media/x/seg0.aac");
  EXPECT_DOUBLE_EQ(r->segments[0].duration, 10);
  EXPECT_EQ(r->segments[1].url.href(), "https://cf-hls-media.sndcdn.com/abs/seg1.aac");
  EXPECT_FALSE(r->segments[0].range);
  EXPECT_FALSE(r->segments[0].init_map);
}

TEST(HlsPlaylist, ByteRangesContinueTheSameUrl) {
  auto r = parse_playlist(doc({"#EXTM3U", "#EXT-X-BYTERANGE:1000@0", "#EXTINF:1,", "all.mp3",
                               "#EXT-X-BYTERANGE:500", "#EXTINF:1,", "all.mp3", "#EXT-X-ENDLIST"}),
                          kBase);
  ASSERT_TRUE(r.ok()) << r.reason();
  EXPECT_EQ(r->segments[0].range, (ByteRange{0, 1000}));
  EXPECT_EQ(r->segments[1].range, (ByteRange{1000, 500}));
}

TEST(HlsPlaylist, InitMapsApplyUntilTheNext) {
  auto r = parse_playlist(doc({"#EXTM3U", "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"", "#EXTINF:1,", "s1.m4s",
                               "#EXTINF:1,", "s2.m4s", "#EXT-X-MAP:URI=\"init2.mp4\"", "#EXTINF:1,", "s3.m4s",
                               "#EXT-X-ENDLIST"}),
                          kBase);
  ASSERT_TRUE(r.ok()) << r.reason();
  ASSERT_EQ(r->segments.size(), 3u);
  ASSERT_TRUE(r->segments[0].init_map && r->segments[1].init_map && r->segments[2].init_map);
  EXPECT_EQ(r->segments[0].init_map->url.href(), "https://cf-hls-media.sndcdn.com/media/x/init.mp4");
  EXPECT_EQ(r->segments[0].init_map->range, (ByteRange{0, 720}));
  EXPECT_TRUE(r->segments[0].init_map->same_as(*r->segments[1].init_map));
  EXPECT_FALSE(r->segments[1].init_map->same_as(*r->segments[2].init_map));
  EXPECT_FALSE(r->segments[2].init_map->range);
}

TEST(HlsPlaylist, SegmentAndLengthLimits) {
  std::string many = "#EXTM3U\n";
  for (int i = 0; i < 30001; ++i) many += "#EXTINF:1,\na\n";
  EXPECT_EQ(parse_playlist(many + "#EXT-X-ENDLIST\n", kBase).reason(), "hls_invalid");
  std::string exactly = "#EXTM3U\n";
  for (int i = 0; i < 288; ++i) exactly += "#EXTINF:600,\na\n";  // 48 hours
  EXPECT_TRUE(parse_playlist(exactly + "#EXT-X-ENDLIST\n", kBase).ok());
  EXPECT_EQ(parse_playlist(exactly + "#EXTINF:1,\na\n#EXT-X-ENDLIST\n", kBase).reason(), "hls_invalid");
}

TEST(HlsAttributes, QuotesAndPieces) {
  auto attrs = parse_hls_attributes(" URI = \"a,b\" ,BYTERANGE=\"1@2\",junk,METHOD=NONE,URI=second");
  ASSERT_EQ(attrs.size(), 4u);
  EXPECT_EQ(attrs[0], (std::pair<std::string, std::string>{"URI", "a,b"}));
  EXPECT_EQ(attrs[1].second, "1@2");
  EXPECT_EQ(attrs[2], (std::pair<std::string, std::string>{"METHOD", "NONE"}));
  EXPECT_EQ(attrs[3].second, "second");
}

TEST(HlsByteRange, Table) {
  struct Case {
    const char* text;
    uint64_t def;
    std::optional<ByteRange> want;
  };
  const Case cases[] = {
      {"720@0", 99, ByteRange{0, 720}},
      {"+5@+7", 0, ByteRange{7, 5}},
      {"500", 1000, ByteRange{1000, 500}},
      {"8388608@0", 0, ByteRange{0, 8388608}},
      {"8388609@0", 0, std::nullopt},
      {"0@0", 0, std::nullopt},
      {"5@", 0, std::nullopt},
      {"@5", 0, std::nullopt},
      {" 5@0", 0, std::nullopt},
      {"5@18446744073709551610", 0, ByteRange{18446744073709551610ull, 5}},
      {"5@18446744073709551611", 0, std::nullopt},
      {"5@99999999999999999999", 0, std::nullopt},
      {"1@-1", 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_byte_range(c.text, c.def), c.want) << c.text;
}

}  // namespace
}  // namespace vel::soundcloud
