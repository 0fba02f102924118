/*
 * Checks metadata reading and format choice, starting from JSON text. dump and fmt assemble that
 * text, run reads it, calls choose and reduces the result to the ids of the chosen streams, and
 * the first table compares those ids. The remaining tests cover what ids cannot show: the fields
 * copied into the choice, the expiry of a split pair, and which JSON readSelection accepts.
 */
#include "resolve/choose.h"

#include "lookup/json_fields.h"

#include <gtest/gtest.h>

namespace mvw {
namespace {

// A yt-dlp style dump with the given formats (JSON text of each).
std::string dump(const std::vector<std::string>& formats, const std::string& extra = "") {
  // The opening text ends in a comma because "formats" always follows. `extra` must hold complete
  // members without a trailing comma, which the next line adds.
  std::string out = R"({"id":"abcdefghijk","channel_id":"UCx","uploader":"Artist","title":"Song","duration":215.9999,)";
  if (!extra.empty()) out += extra + ",";
  out += R"("formats":[)";
  // The comma goes in front of every element but the first, so an empty list still gives valid
  // JSON.
  for (size_t i = 0; i < formats.size(); ++i) out += (i ? "," : "") + formats[i];
  return out + "]}";
}

// The id serves as format_id and as file name, so formats with different ids have different URLs.
// Nothing is escaped, so the arguments must not contain quotes or backslashes. Frame rate, sample
// rate and bit rate are absent unless `more` supplies them.
std::string fmt(const std::string& id, const std::string& vcodec, const std::string& acodec, int height,
                const std::string& more = "") {
  std::string f = R"({"format_id":")" + id + R"(","url":"https://cdn.example.com/)" + id +
                  R"(.mp4","protocol":"https","ext":"mp4","vcodec":")" + vcodec + R"(","acodec":")" + acodec +
                  R"(","height":)" + std::to_string(height);
  if (!more.empty()) f += "," + more;
  return f + "}";
}

// Names the winning streams by id, which is enough to tell the formats of one case apart. Both ids
// are empty when choose fails.
struct Outcome {
  bool ok;
  std::string video;  // format_id of Video
  std::string audio;  // format_id of Audio ("" for muxed)
};

// A failed reading is reported without stopping: choose then runs on an empty selection and fails
// too. The error text is checked here, so each refused case of the table covers it.
Outcome run(int64_t quality, const std::string& json) {
  selection s;
  EXPECT_TRUE(readSelection(json, s)) << json;
  choice c;
  Error err = choose(quality, s, c);
  if (err) {
    EXPECT_EQ(err.text(), kNoCompatibleStream);
    return {false, "", ""};
  }
  // Audio counts only for a split choice, so an empty audio id in a successful outcome means a
  // muxed file was chosen.
  return {true, c.Video.ID, c.DASH ? c.Audio.ID : ""};
}

TEST(Choose, Table) {
  // Sound members for the cases in which the sound track itself is not what is being tested.
  const std::string aac = R"("asr":44100,"abr":128)";
  // The HE-AAC and 48 kHz cases list a muxed file, a picture and a sound track together. They can
  // fail only if the sound is refused on both routes, as part of the muxed file and as the
  // separate track.
  struct Case {
    const char* name;
    // With 1080 and 0 a muxed 720 is on offer as well; taking m480 shows that the quality became
    // 480 and was not treated as unlimited or lowered to 720.
    int64_t quality;
    // Rows that spell out a format in raw JSON need a member that fmt fixes, such as the URL, the
    // protocol or the ext.
    std::string json;
    Outcome want;
  } cases[] = {
      {"muxed wins a tie", 720,
       dump({fmt("v720", "avc1.64001F", "none", 720, R"("fps":30)"), fmt("m720", "avc1.64001F", "mp4a.40.2", 720, R"("fps":30)"),
             fmt("a", "none", "mp4a.40.2", 0, aac)}),
       {true, "m720", ""}},
      {"taller picture-only splits", 720,
       dump({fmt("v720", "avc1.64001F", "none", 720), fmt("m480", "avc1.4d401e", "mp4a.40.2", 480),
             fmt("a", "none", "mp4a.40.2", 0, aac)}),
       {true, "v720", "a"}},
      {"equal height, higher fps splits", 720,
       dump({fmt("v720", "avc1", "none", 720, R"("fps":60)"), fmt("m720", "avc1", "mp4a.40.2", 720, R"("fps":30)"),
             fmt("a", "none", "mp4a.40.2", 0, aac)}),
       {true, "v720", "a"}},
      {"picture only without sound falls back to muxed", 720,
       dump({fmt("v720", "avc1", "none", 720), fmt("m360", "avc1", "mp4a.40.2", 360)}), {true, "m360", ""}},
      {"picture only and nothing else fails", 720, dump({fmt("v720", "avc1", "none", 720)}), {false, "", ""}},
      {"1080 behaves as 480", 1080,
       dump({fmt("m720", "avc1", "mp4a.40.2", 720), fmt("m480", "avc1", "mp4a.40.2", 480)}), {true, "m480", ""}},
      {"0 behaves as 480", 0, dump({fmt("m720", "avc1", "mp4a.40.2", 720), fmt("m480", "avc1", "mp4a.40.2", 480)}),
       {true, "m480", ""}},
      {"negative behaves as 480", -5, dump({fmt("m480", "avc1", "mp4a.40.2", 480)}), {true, "m480", ""}},
      {"360 drops taller", 360, dump({fmt("m480", "avc1", "mp4a.40.2", 480)}), {false, "", ""}},
      {"fps 60 at 720 passes", 720, dump({fmt("m", "avc1", "mp4a.40.2", 720, R"("fps":60)")}), {true, "m", ""}},
      {"fps 60.2 fails", 720, dump({fmt("m", "avc1", "mp4a.40.2", 720, R"("fps":60.2)")}), {false, "", ""}},
      {"height 0 fails", 720, dump({fmt("m", "avc1", "mp4a.40.2", 0)}), {false, "", ""}},
      {"not avc1 fails", 720, dump({fmt("m", "vp9", "mp4a.40.2", 720), fmt("n", "AVC1", "mp4a.40.2", 720)}),
       {false, "", ""}},
      {"HE-AAC is neither muxed nor sound", 720,
       dump({fmt("m", "avc1", "mp4a.40.5", 720), fmt("v", "avc1", "none", 720), fmt("a", "none", "mp4a.40.5", 0)}),
       {false, "", ""}},
      {"48 kHz is neither muxed nor sound", 720,
       dump({fmt("m", "avc1", "mp4a.40.2", 720, R"("asr":48000)"), fmt("v", "avc1", "none", 720),
             fmt("a", "none", "mp4a.40.2", 0, R"("asr":48000)")}),
       {false, "", ""}},
      {"original track wins over bit rate", 720,
       dump({fmt("v", "avc1", "none", 720), fmt("a1", "none", "mp4a.40.2", 0, R"("asr":44100,"abr":160)"),
             fmt("a2", "none", "mp4a.40.2", 0, R"("asr":44100,"abr":48,"format_note":"English ORIGINAL")")}),
       {true, "v", "a2"}},
      {"44.1 kHz before unknown rate, then bit rate", 720,
       dump({fmt("v", "avc1", "none", 720), fmt("a0", "none", "mp4a.40.2", 0, R"("abr":300)"),
             fmt("a1", "none", "mp4a.40.2", 0, R"("asr":44100,"abr":64)"),
             fmt("a2", "none", "mp4a.40.2", 0, R"("asr":44100,"abr":128)")}),
       {true, "v", "a2"}},
      {"first of equal pictures wins", 720,
       dump({fmt("v1", "avc1", "none", 720, R"("fps":30)"), fmt("v2", "avc1", "none", 720, R"("fps":30)"),
             fmt("a", "none", "mp4a.40.2", 0, aac)}),
       {true, "v1", "a"}},
      {"http protocol label with https URL passes", 720,
       dump({R"({"format_id":"p","url":"https://cdn.example.com/p.mp4","protocol":"http","vcodec":"avc1","acodec":"mp4a.40.2","height":720})"}),
       {true, "p", ""}},
      {"http URL fails whatever the label", 720,
       dump({R"({"format_id":"p","url":"http://cdn.example.com/p.mp4","protocol":"https","vcodec":"avc1","acodec":"mp4a.40.2","height":720})"}),
       {false, "", ""}},
      {"m3u8 path in capitals fails", 720,
       dump({R"({"format_id":"p","url":"https://cdn.example.com/x.M3U8","ext":"mp4","vcodec":"avc1","acodec":"mp4a.40.2","height":720})"}),
       {false, "", ""}},
      {"manifest path fails", 720,
       dump({R"({"format_id":"p","url":"https://cdn.example.com/api/manifest/x","ext":"mp4","vcodec":"avc1","acodec":"mp4a.40.2","height":720})"}),
       {false, "", ""}},
      {"m3u8 protocol fails", 720,
       dump({R"({"format_id":"p","url":"https://cdn.example.com/x","protocol":"m3u8_native","vcodec":"avc1","acodec":"mp4a.40.2","height":720})"}),
       {false, "", ""}},
      {"webm ext fails", 720,
       dump({R"({"format_id":"p","url":"https://cdn.example.com/x","ext":"webm","vcodec":"avc1","acodec":"mp4a.40.2","height":720})"}),
       {false, "", ""}},
      {"private host fails", 720,
       dump({R"({"format_id":"p","url":"https://192.168.1.5/x.mp4","vcodec":"avc1","acodec":"mp4a.40.2","height":720})"}),
       {false, "", ""}},
  };
  for (const auto& c : cases) {
    // Puts the case name into failure messages, since the same ids recur in many rows.
    SCOPED_TRACE(c.name);
    Outcome got = run(c.quality, c.json);
    EXPECT_EQ(got.ok, c.want.ok);
    EXPECT_EQ(got.video, c.want.video);
    EXPECT_EQ(got.audio, c.want.audio);
  }
}

TEST(Choose, TopLevelStreamAndChoiceFields) {
  // There is no "formats" member, so the sole candidate is the one choose builds from the
  // top-level URL, codecs, height and headers.
  selection s;
  ASSERT_TRUE(readSelection(
      R"({"id":"abcdefghijk","channel_id":"UCx","uploader":"Up","title":"T","is_live":false,"duration":215.9999,
          "url":"https://cdn.example.com/v.mp4?expire=4102444800","vcodec":"avc1.42001E","acodec":"mp4a.40.2",
          "height":360,"http_headers":{"Referer":"https://r.example/"}})",
      s));
  // The same instant goes to choose and to expiry below. The URL expires far ahead, so both give
  // now plus 240 s, and two separate clock readings would make the comparison fail.
  auto now = WallClock::now();
  choice c;
  // An Error tests true when it holds a failure, so this asserts success.
  ASSERT_FALSE(choose(480, s, c, now));
  EXPECT_EQ(c.Video.URL, s.URL);
  EXPECT_EQ(c.Video.Headers.at("Referer"), "https://r.example/");
  EXPECT_FALSE(c.DASH);
  EXPECT_EQ(c.Height, 360);
  // 215.9999 s is 215999.9 ms, and the fraction is cut off instead of rounding up to 216000.
  EXPECT_EQ(c.Duration, 215999);
  EXPECT_EQ(c.VideoID, "abcdefghijk");
  EXPECT_EQ(c.ChannelID, "UCx");
  EXPECT_EQ(c.Author, "Up");
  EXPECT_EQ(c.Title, "T");
  EXPECT_EQ(c.Expires, expiry(s.URL, now));
  EXPECT_TRUE(c.Source.empty());
  EXPECT_TRUE(c.Local.empty());
}

TEST(Choose, SplitExpiresAtTheEarlierStream) {
  auto now = WallClock::now();
  // An expire 200 s ahead, less the 90 s margin, leaves about 110 s, well below the 240 s that the
  // picture URL gets without an expire parameter.
  long long soon = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 200;
  std::string json = R"({"formats":[
      {"url":"https://cdn.example.com/v.mp4","vcodec":"avc1","acodec":"none","height":720},
      {"url":"https://cdn.example.com/a.m4a?expire=)" + std::to_string(soon) + R"(","vcodec":"none","acodec":"mp4a.40.2"}]})";
  selection s;
  ASSERT_TRUE(readSelection(json, s));
  choice c;
  ASSERT_FALSE(choose(720, s, c, now));
  EXPECT_TRUE(c.DASH);
  // The metadata names no duration, so it stays 0, meaning unknown.
  EXPECT_EQ(c.Duration, 0);
  EXPECT_EQ(c.Expires, expiry(c.Audio.URL, now));
  // Rules out that the equality above holds merely because both sides are the 240 s fallback.
  EXPECT_LT(c.Expires, now + std::chrono::seconds(240));
}

TEST(ReadSelection, TypesAndKeys) {
  // An integer field refuses 7.2e2 although its value is the whole number 720, and
  // 9223372036854775808 is one more than int64_t can hold. Null is accepted for a field and also
  // as an element of "formats".
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"height":720})", true},
      {R"({"height":"720"})", false},
      {R"({"height":720.5})", false},
      {R"({"height":7.2e2})", false},
      {R"({"height":9223372036854775808})", false},
      {R"({"height":null,"title":null,"formats":null})", true},
      {R"({"duration":"1"})", false},
      {R"({"is_live":1})", false},
      {R"({"title":5})", false},
      {R"({"http_headers":{"A":1}})", false},
      {R"({"formats":[{"fps":"30"}]})", false},
      {R"({"formats":[null,{"height":1}]})", true},
      {R"({"formats":{}})", false},
      {R"({"unknown":{"deep":[1,2,3]}})", true},
      {R"([])", false},
      {R"(null)", false},
      {R"("x")", false},
      {R"({"a":1} x)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    selection s;
    EXPECT_EQ(readSelection(c.json, s), c.ok) << c.json;
  }
  selection s;
  // Of the three spellings of "title" the exact one supplies the value. "Uploader", "Formats",
  // "URL" and "Height" have no exact rival and match without regard to case, inside the nested
  // format too.
  ASSERT_TRUE(readSelection(R"({"TITLE":"caps","Title":"exact","title":"last","Uploader":"U","Formats":[{"URL":"https://x.example/a.mp4","Height":5}]})", s));
  EXPECT_EQ(s.Title, "last");
  EXPECT_EQ(s.Author, "U");
  ASSERT_EQ(s.Formats.size(), 1u);
  EXPECT_EQ(s.Formats[0].Height, 5);
  EXPECT_EQ(s.Formats[0].URL, "https://x.example/a.mp4");
  // The literal is split after \xff because a hex escape swallows every hex digit that follows,
  // and b is one. The byte 0xFF cannot occur in valid UTF-8; the bytes EF BF BD expected in its
  // place encode U+FFFD.
  ASSERT_TRUE(readSelection("{\"title\":\"a\xff" "b\"}", s));
  EXPECT_EQ(s.Title, "a\xEF\xBF\xBD" "b");
  // The outermost value is an array, so this is refused like the plain [] in the table.
  EXPECT_FALSE(readSelection(std::string(100, '[') + std::string(100, ']'), s));
  // Only malformed or wrongly typed JSON is refused: an unrelated member may nest deeply, but a NUL
  // byte ends no text.
  for (int depth : {70, 100, kMaxJsonDepth - 1}) {
    // The arrays sit one level down in the outer object, so the last round nests kMaxJsonDepth
    // levels in all.
    const std::string deep = R"({"title":"deep","extra":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    ASSERT_TRUE(readSelection(deep, s)) << depth;
    EXPECT_EQ(s.Title, "deep");
  }
  // Built from a count and a character, because a string made from the literal "\0" would end at
  // the NUL and be empty.
  const std::string nul(1, '\0');
  // Here the NUL follows a complete object, so a reader that stopped at it would wrongly accept
  // the text. The next check puts it inside a string value, where JSON allows no raw control
  // character.
  EXPECT_FALSE(readSelection(R"({"title":"t"})" + nul + "junk", s));
  EXPECT_FALSE(readSelection(R"({"title":"t)" + nul + R"("})", s));
}

}  // namespace
}  // namespace mvw
