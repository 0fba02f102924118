#include "lookup/youtube.h"

#include <gtest/gtest.h>

namespace mvw {
namespace {

TEST(ParseIdentity, Table) {
  const std::string v512(512, 'a'), v511(511, 'b');
  struct Case {
    std::string reply;
    std::optional<std::string> visitor, version;
  } cases[] = {
      {R"({"responseContext":{"visitorData":"CgtWSVNJVE9S%3D%3D"}})", "CgtWSVNJVE9S%3D%3D", std::nullopt},
      {R"({"responseContext":{"visitorData":")" + v512 + R"("}})", std::nullopt, std::nullopt},
      {R"({"responseContext":{"visitorData":")" + v511 + R"("}})", v511, std::nullopt},
      // A backslash stops the raw search, not the JSON reading (which decodes the escape).
      {R"({"responseContext":{"visitorData":"ab\/cd"}})", "ab/cd", std::nullopt},
      {R"(<script>ytcfg.set({"VISITOR_DATA":"Vis1","INNERTUBE_CLIENT_VERSION":"2.20261201.01.00"})</script>)",
       "Vis1", "2.20261201.01.00"},
      {R"({"INNERTUBE_CLIENT_VERSION":")" + std::string(48, '1') + R"("})", std::nullopt, std::nullopt},
      {R"({"INNERTUBE_CLIENT_VERSION":")" + std::string(47, '1') + R"("})", std::nullopt, std::string(47, '1')},
      // Bytes that would break or inject into a request header are never kept.
      {R"({"responseContext":{"visitorData":"a\r\nX-Evil: 1"}})", std::nullopt, std::nullopt},
      {R"({"responseContext":{"visitorData":"a b"}})", std::nullopt, std::nullopt},
      {"{\"VISITOR_DATA\":\"a\x01" "b\"}", std::nullopt, std::nullopt},
      {"{\"VISITOR_DATA\":\"caf\xC3\xA9\"}", std::nullopt, std::nullopt},
      {R"({"INNERTUBE_CLIENT_VERSION":""})", std::nullopt, std::nullopt},
      {R"({"other":1})", std::nullopt, std::nullopt},
      {"not json at all", std::nullopt, std::nullopt},
      // The JSON reading's own rules (keys in other cases, so the raw markers do not answer).
      {R"({"ResponseContext":{"VisitorData":"V1"}})", "V1", std::nullopt},
      {R"({"responseContext":{"VisitorData":"V1","VISITORDATA":"V2"}})", "V2", std::nullopt},
      {R"({"responseContext":{"VisitorData":"V1","VISITORDATA":null},"x":null})", "V1", std::nullopt},
      {R"({"responseContext":{"VisitorData":"V1","VISITORDATA":5}})", std::nullopt, std::nullopt},
      {R"({"responseContext":{"VisitorData":"V1"},"RESPONSECONTEXT":[]})", std::nullopt, std::nullopt},
      {R"({"responseContext":null,"deep":{"responseContext":{"VisitorData":"V1"}}})", std::nullopt, std::nullopt},
      {R"([{"responseContext":{"VisitorData":"V1"}}])", std::nullopt, std::nullopt},
      {R"({"responseContext":{"VisitorData":"V1","x":{"VisitorData":"V3"}}})", "V1", std::nullopt},
      {std::string(R"({"responseContext":{"VisitorData":"V1"}})") + '\0', std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    CapturedIdentity got = parseIdentity(c.reply);
    EXPECT_EQ(got.visitor, c.visitor) << c.reply;
    EXPECT_EQ(got.webVersion, c.version) << c.reply;
  }
  // The same reading tells whether the reply is one JSON text.
  bool wellFormed = false;
  parseIdentity(R"({"a":[1,{"b":null}]} )", &wellFormed);
  EXPECT_TRUE(wellFormed);
  for (std::string bad : {std::string("{\"a\":1}x"), std::string("<html>"), std::string("{\"a\":1}") + '\0' + "x"}) {
    parseIdentity(bad, &wellFormed);
    EXPECT_FALSE(wellFormed) << bad;
  }
}

youtubeFormat entry(const std::string& url, const std::string& mime) {
  youtubeFormat e;
  e.URL = url;
  e.Mime = mime;
  e.ID = 137;
  e.Height = 720;
  e.FPS = 30;
  e.Bitrate = 129000;
  e.Rate = "44100";
  e.Size = "12345";
  return e;
}

TEST(DirectYouTubeFormat, RefusedEntries) {
  const std::string ok = "https://rr1.googlevideo.com/videoplayback?expire=1&itag=137";
  struct Case {
    std::string url, mime;
    bool muxed;
  } refused[] = {
      {ok, "video/webm; codecs=\"vp9\"", false},
      {"", "video/mp4; codecs=\"avc1.4d401f\"", false},
      {ok + "&n=abc", "video/mp4; codecs=\"avc1.4d401f\"", false},
      {ok + "&n=", "video/mp4; codecs=\"avc1.4d401f\"", false},
      {"http://rr1.googlevideo.com/videoplayback", "video/mp4; codecs=\"avc1.4d401f\"", false},
      {"https://10.0.0.1/videoplayback", "video/mp4; codecs=\"avc1.4d401f\"", false},
      {ok, "video/mp4", false},
      {ok, "video/mp4; codecs=\" ,mp4a.40.2\"", false},
      {ok, "video/mp4; codecs=\"avc1.42001E\"", true},
  };
  for (const auto& c : refused) {
    format f;
    EXPECT_FALSE(directYouTubeFormat(entry(c.url, c.mime), c.muxed, f)) << c.url << " " << c.mime;
  }
}

TEST(DirectYouTubeFormat, PictureSoundAndMuxed) {
  const std::string url = "https://rr1.googlevideo.com/videoplayback?expire=1&nn=1";
  format v;
  ASSERT_TRUE(directYouTubeFormat(entry(url, "video/mp4; codecs=\"avc1.4d401f\""), false, v));
  EXPECT_EQ(v.Protocol, "https");
  EXPECT_EQ(v.Ext, "mp4");
  EXPECT_EQ(v.ID, "137");
  EXPECT_EQ(v.VCodec, "avc1.4d401f");
  EXPECT_EQ(v.ACodec, "none");
  EXPECT_EQ(v.Height, 720);
  EXPECT_EQ(v.Size, 12345);
  EXPECT_EQ(v.ASR, 44100);
  EXPECT_EQ(v.ABR, 0);
  EXPECT_EQ(v.Headers, (std::map<std::string, std::string>{{"User-Agent", kPlayerUserAgent}}));

  youtubeFormat ae = entry(url, "audio/mp4; codecs=\"mp4a.40.2\"");
  ae.Track = true;
  ae.Size = "12x";
  format a;
  ASSERT_TRUE(directYouTubeFormat(ae, false, a));
  EXPECT_EQ(a.VCodec, "none");
  EXPECT_EQ(a.ACodec, "mp4a.40.2");
  EXPECT_EQ(a.Ext, "m4a");
  EXPECT_DOUBLE_EQ(a.ABR, 129.0);
  EXPECT_TRUE(a.Original);
  EXPECT_EQ(a.Size, 0);

  format m;
  ASSERT_TRUE(directYouTubeFormat(entry(url, "video/mp4; codecs=\"avc1.42001E, mp4a.40.2\""), true, m));
  EXPECT_EQ(m.VCodec, "avc1.42001E");
  EXPECT_EQ(m.ACodec, "mp4a.40.2");
}

TEST(PlayerReply, SelectionAndDuration) {
  const std::string reply = R"({"playabilityStatus":{"status":"OK"},
    "videoDetails":{"videoId":"dQw4w9WgXcQ","title":"T","author":"A","channelId":"UC1","lengthSeconds":"215","isLiveContent":false},
    "streamingData":{
      "formats":[{"itag":18,"url":"https://rr1.googlevideo.com/m","mimeType":"video/mp4; codecs=\"avc1.42001E, mp4a.40.2\"","height":360}],
      "adaptiveFormats":[{"itag":136,"url":"https://rr1.googlevideo.com/v","mimeType":"video/mp4; codecs=\"avc1.4d401f\"","height":720},
                         {"itag":251,"url":"https://rr1.googlevideo.com/o","mimeType":"audio/webm; codecs=\"opus\""}]}})";
  PlayerReply r;
  ASSERT_TRUE(readPlayerReply(reply, r));
  EXPECT_EQ(r.status, "OK");
  selection s;
  ASSERT_FALSE(playerSelection(r, s));
  EXPECT_EQ(s.Duration, 215);
  EXPECT_EQ(s.VideoID, "dQw4w9WgXcQ");
  EXPECT_EQ(s.ChannelID, "UC1");
  EXPECT_EQ(s.Author, "A");
  ASSERT_EQ(s.Formats.size(), 2u);
  EXPECT_EQ(s.Formats[0].ID, "136");  // adaptive first, then muxed
  EXPECT_EQ(s.Formats[1].ID, "18");

  // The length is a decimal number or nothing: 0 for any other text.
  const struct {
    const char* text;
    double seconds;
  } lengths[] = {{"215.5", 215.5}, {"-1", -1}, {"2e2", 200}, {".5", 0.5}, {"abc", 0},      {"", 0},
                 {" 215", 0},      {"215 ", 0}, {"0x10", 0}, {"inf", 0},  {"nan", 0},       {"1e400", 0},
                 {"1e", 0},        {".", 0},    {"+", 0},    {"21_5", 0}, {"0x1p3", 0}};
  for (const auto& l : lengths) {
    r.lengthSeconds = l.text;
    ASSERT_FALSE(playerSelection(r, s));
    EXPECT_EQ(s.Duration, l.seconds) << l.text;
  }
  r.adaptive.clear();
  r.muxed.clear();
  EXPECT_EQ(playerSelection(r, s).text(), "YouTube returned no direct MP4 URLs");
  EXPECT_FALSE(readPlayerReply(R"({"streamingData":{"formats":[{"itag":"18"}]}})", r));
  EXPECT_FALSE(readPlayerReply(R"({"videoDetails":{"lengthSeconds":215}})", r));
  // Depth alone refuses nothing; a NUL byte and what follows it make the reply no JSON.
  std::string nested;
  for (int i = 0; i < 100; ++i) nested += R"({"a":)";
  nested += "1" + std::string(100, '}');
  ASSERT_TRUE(readPlayerReply(R"({"playabilityStatus":{"status":"OK"},"frameworkUpdates":)" + nested + "}", r));
  EXPECT_EQ(r.status, "OK");
  EXPECT_FALSE(readPlayerReply(R"({"playabilityStatus":{"status":"OK"}})" + std::string(1, '\0') + "x", r));
}

TEST(PlayerBody, VisitorOnlyWhenKnown) {
  ojson first = playerBody("dQw4w9WgXcQ", "");
  EXPECT_FALSE(first["context"]["client"].contains("visitorData"));
  EXPECT_EQ(first["videoId"], "dQw4w9WgXcQ");
  EXPECT_EQ(first["context"]["client"]["clientName"], "VISIONOS");
  EXPECT_EQ(first["context"]["client"]["utcOffsetMinutes"], 0);
  EXPECT_EQ(first["playbackContext"]["contentPlaybackContext"]["html5Preference"], "HTML5_PREF_WANTS");
  EXPECT_EQ(playerBody("dQw4w9WgXcQ", "V1")["context"]["client"]["visitorData"], "V1");
}

}  // namespace
}  // namespace mvw
