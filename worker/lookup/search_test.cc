/*
 * Exercises the parsing, record, cache and request-body functions of the search on data built in
 * memory, so no worker, context or network is needed. `renderer` makes one result object, `wrap`
 * puts it under the key the parser looks for, and `reply` nests a list of those and turns it into
 * the text that `parseSearch` takes. An `Error` converts to true when it holds a failure, so
 * EXPECT_FALSE around a parse means that it succeeded. Cache tests pass their own time points
 * instead of waiting.
 */
#include "lookup/search.h"

#include <gtest/gtest.h>

namespace mvw {
namespace {

// Gives an 11-character id, the only length the parser accepts, for n from 0 to 99,999,999;
// distinct numbers give distinct ids.
std::string vid(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "vid%08d", n);
  return buf;
}

// Exactly 24 bytes, "UC" and the 22 letters a to v, so one byte more or less makes it invalid.
const std::string kChannel = "UCabcdefghijklmnopqrstuv";

// One "videoRenderer" object in the shape of the site's replies.
ojson renderer(const std::string& id, const std::string& title = "A Title", const std::string& length = "3:45") {
  // In a braced list, pairs that start with a string become an object, so arrays have to be
  // spelled out with `ojson::array`.
  ojson r = {{"videoId", id},
             {"title", {{"runs", ojson::array({{{"text", title}}})}}},
             {"ownerText",
              {{"runs", ojson::array({{{"text", "Channel"},
                                       {"navigationEndpoint", {{"browseEndpoint", {{"browseId", kChannel}}}}}}})}}}};
  // An empty `length` leaves the member out altogether, which lets a test supply the length
  // elsewhere or not at all.
  if (!length.empty()) r["lengthText"] = {{"simpleText", length}};
  return r;
}

// An API reply holding `items` in its usual nesting.
std::string reply(const ojson& items) {
  ojson doc = {{"contents",
                {{"twoColumnSearchResultsRenderer",
                  {{"primaryContents",
                    {{"sectionListRenderer",
                      {{"contents", ojson::array({{{"itemSectionRenderer", {{"contents", items}}}}})}}}}}}}}}};
  return doc.dump();
}

ojson wrap(const ojson& r) { return {{"videoRenderer", r}}; }

// Each further part multiplies the sum so far by 60: "1:02:03" is (1 * 60 + 2) * 60 + 3 = 3723. A
// sign belongs to its own part, so "-1:30" is -60 + 30 = -30. The last row gives
// 9,223,372,036,854,775,860, which is 53 above the 64-bit maximum. A result of 0 can mean either
// "0:00" or unreadable text.
TEST(DurationSeconds, Table) {
  const std::pair<std::string, int64_t> cases[] = {
      {"3:45", 225}, {"1:02:03", 3723}, {"0:00", 0}, {"10:00", 600}, {"45", 45}, {"3a", 0},
      {"3::45", 0},  {"", 0},           {":", 0},    {"-1:30", -30}, {"+2", 2},   {"1: 2", 0},
      {"99999999999999999999", 0},      {"153722867280912931:0", 0},  // past 64 bits: unreadable
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(durationSeconds(in), want) << in;
}

TEST(Text, SimpleTextThenRuns) {
  EXPECT_EQ(text(ojson::parse(R"({"simpleText":"S","runs":[{"text":"R"}]})")), "S");
  // An empty simpleText falls through to the runs, where the bare 5 and the run with a numeric
  // text are passed over without ending the join.
  EXPECT_EQ(text(ojson::parse(R"({"simpleText":"","runs":[{"text":"A"},5,{"text":7},{"text":"B"}]})")), "AB");
  EXPECT_EQ(text(ojson::parse(R"("plain")")), "");
  EXPECT_EQ(text(ojson::parse(R"({"runs":"x"})")), "");
}

TEST(OwnerChannelID, Table) {
  // The first run has no endpoint, so an id is found only if the search goes on to the second run.
  auto runWith = [](const std::string& key, const std::string& id) {
    return ojson{{key, {{"runs", ojson::array({{{"text", "x"}}, {{"navigationEndpoint", {{"browseEndpoint", {{"browseId", id}}}}}}})}}}};
  };
  const std::string thumbId = "UC0123456789012345678901";
  ojson thumb = {{"channelThumbnailSupportedRenderers",
                  {{"channelThumbnailWithLinkRenderer",
                    {{"navigationEndpoint", {{"browseEndpoint", {{"browseId", thumbId}}}}}}}}}};
  EXPECT_EQ(ownerChannelID(runWith("ownerText", kChannel)), kChannel);
  EXPECT_EQ(ownerChannelID(runWith("shortBylineText", kChannel)), kChannel);
  // This id has the right length but the wrong prefix. `update` adds the thumbnail member beside
  // the owner runs, which shows that an invalid id is skipped in favour of the next source rather
  // than ending the search.
  ojson wrongPrefix = runWith("ownerText", "VLabcdefghijklmnopqrstuv");
  wrongPrefix.update(thumb);
  EXPECT_EQ(ownerChannelID(wrongPrefix), thumbId);
  ojson wrongLength = runWith("ownerText", kChannel + "x");
  EXPECT_EQ(ownerChannelID(wrongLength), "");
  // The length and prefix are right here; the dot alone makes the id invalid.
  EXPECT_EQ(ownerChannelID(ojson::parse(R"({"ownerText":{"runs":[{"navigationEndpoint":{"browseEndpoint":{"browseId":"UCabcdefghijklmnopqrst.v"}}}]}})")), "");
}

TEST(ParseSearch, KeepsTheFirst32AndEachIdOnce) {
  ojson items = ojson::array();
  // Id 0 appears twice, so 41 objects carry 40 ids. If the repeat took a place, every later entry
  // would be shifted by one and the index check below would fail.
  items.push_back(wrap(renderer(vid(0))));
  for (int i = 0; i < 40; ++i) items.push_back(wrap(renderer(vid(i))));
  std::vector<video> got;
  ASSERT_FALSE(parseSearch(reply(items), got));
  ASSERT_EQ(got.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(got[i].ID, vid(i));
  EXPECT_EQ(got[0].Source, "youtube:" + vid(0));
  EXPECT_EQ(got[0].Channel, "Channel");
  EXPECT_EQ(got[0].ChannelID, kChannel);
  EXPECT_EQ(got[0].Duration, "3:45");
  EXPECT_FALSE(got[0].CatalogMV);
}

// Eight objects go in and five entries come out, in input order: ids 1, 4, 5, 6 and 2. Missing
// title, malformed id and missing length each drop an object without failing the reply.
TEST(ParseSearch, EntryRules) {
  ojson overlay = renderer(vid(1), "Overlay", "");
  // The first overlay's text is no length and must be passed over; the second gives its length as
  // runs, not simpleText.
  overlay["thumbnailOverlays"] = ojson::parse(
      R"([{"thumbnailOverlayTimeStatusRenderer":{"text":{"simpleText":"SHORTS"}}},
          {"thumbnailOverlayTimeStatusRenderer":{"text":{"runs":[{"text":"4:01"}]}}}])");
  ojson noLength = renderer(vid(2), "No length", "");
  ojson noTitle = renderer(vid(3), "");
  ojson badId = renderer("short");
  ojson byline = renderer(vid(4));
  byline.erase("ownerText");
  byline["longBylineText"] = {{"simpleText", "Byline"}};
  ojson badges = renderer(vid(5));
  badges["ownerBadges"] = ojson::parse(R"([{"metadataBadgeRenderer":{"style":"BADGE_STYLE_TYPE_VERIFIED_ARTIST"}}])");
  ojson verified = renderer(vid(6));
  verified["ownerBadges"] = ojson::parse(R"([{"metadataBadgeRenderer":{"style":"BADGE_STYLE_TYPE_VERIFIED"}}])");
  // The object without a length leaves its id free for a later one.
  ojson items = ojson::array({wrap(overlay), wrap(noLength), wrap(noTitle), wrap(badId), wrap(byline), wrap(badges),
                              wrap(verified), wrap(renderer(vid(2), "Second try"))});
  std::vector<video> got;
  ASSERT_FALSE(parseSearch(reply(items), got));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].Duration, "4:01");
  EXPECT_EQ(got[1].Channel, "Byline");
  EXPECT_TRUE(got[2].ArtistBadge && got[2].Verified);
  EXPECT_TRUE(!got[3].ArtistBadge && got[3].Verified);
  EXPECT_EQ(got[4].Title, "Second try");
  EXPECT_EQ(got[4].ID, vid(2));
}

// An empty list is a success only when the reply shows a known sign of emptiness and nothing that
// contradicts it. An empty root "contents" passes alone, but fails beside a consent page or a
// videoRenderer that yielded no entry, so a changed layout is not mistaken for "no results".
TEST(ParseSearch, EmptyResultsAndUnknownLayouts) {
  struct Case {
    const char* what;
    std::string reply;
    bool ok;
  } cases[] = {
      {"message only", R"({"contents":{"x":[{"messageRenderer":{"text":"No results"}}]}})", true},
      {"message and lockup", R"({"a":{"messageRenderer":{}},"b":[{"lockupViewModel":{}}]})", false},
      {"empty section", R"({"x":{"sectionListRenderer":{"contents":[]}}})", true},
      {"empty item section", R"({"x":{"itemSectionRenderer":{"contents":[]}}})", true},
      {"empty root contents", R"({"contents":[]})", true},
      {"consent page", R"({"contents":[],"consentBumpV2Renderer":{}})", false},
      {"nothing known", R"({"other":1})", false},
      {"renderer without usable entry", R"({"contents":[],"videoRenderer":{"videoId":"x"}})", false},
      {"error member", R"({"error":{"code":400},"messageRenderer":{}})", false},
  };
  for (const auto& k : cases) {
    // Starts with one entry so that the success rows prove the list is emptied, not merely left
    // alone.
    std::vector<video> got{video{}};
    Error err = parseSearch(k.reply, got);
    EXPECT_EQ(!err, k.ok) << k.what;
    if (err) {
      EXPECT_EQ(err.text(), "YouTube search response unavailable") << k.what;
      EXPECT_EQ(err.lookupCode(), "search_unavailable") << k.what;
    } else {
      EXPECT_TRUE(got.empty()) << k.what;
    }
  }
}

TEST(ParseSearch, DepthAndCountBounds) {
  ojson deep = wrap(renderer(vid(1)));
  for (int i = 0; i < 41; ++i) deep = ojson::array({deep});
  std::vector<video> got;
  EXPECT_TRUE(parseSearch(deep.dump(), got));  // the object sits at depth 41
  ojson shallow = wrap(renderer(vid(1)));
  // The root is at depth 0, so 40 arrays put the object at depth 40, the deepest level still
  // visited.
  for (int i = 0; i < 40; ++i) shallow = ojson::array({shallow});
  ASSERT_FALSE(parseSearch(shallow.dump(), got));
  EXPECT_EQ(got.size(), 1u);
  // After 50,001 values the walk stops: an entry behind 60,000 numbers is never met.
  ojson many = ojson::array();
  for (int i = 0; i < 60000; ++i) many.push_back(i);
  many.push_back(wrap(renderer(vid(2))));
  EXPECT_TRUE(parseSearch(many.dump(), got));
}

TEST(ParseSearch, OnlyWhatTheEntryReadsIsTakenFromAResultObject) {
  // XFFX holds the place of an invalid byte that is put in after serializing, because `dump`
  // throws on invalid UTF-8 by default.
  ojson big = renderer(vid(1), "Big XFFX title");
  big["thumbnail"] = {{"thumbnails", ojson::array()}};
  for (int i = 0; i < 2000; ++i) big["thumbnail"]["thumbnails"].push_back({{"url", "https://i.example/" + std::to_string(i)}});
  // A result object inside one that is not read is no entry; deep members of read ones are no trouble.
  big["menu"] = wrap(renderer(vid(2)));
  // These 100 levels are far past the walk's limit of 40, yet the entry must survive: the limit
  // does not apply to unread members inside a result object.
  ojson deep = 1;
  for (int i = 0; i < 100; ++i) deep = ojson::array({deep});
  big["ownerText"]["runs"][0]["deep"] = deep;
  std::vector<video> got;
  std::string text = reply(ojson::array({wrap(big)}));
  text.replace(text.find("XFFX"), 4, "\xFF");
  ASSERT_FALSE(parseSearch(text, got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Title, "Big \xEF\xBF\xBD title");  // invalid UTF-8 reads as U+FFFD
  EXPECT_EQ(got[0].ChannelID, kChannel);
  // An empty section is seen one level below the walk's depth limit, as in a tree.
  ojson section = {{"sectionListRenderer", {{"contents", ojson::array()}}}};
  for (int i = 0; i < 40; ++i) section = ojson::array({section});
  EXPECT_FALSE(parseSearch(section.dump(), got));
  EXPECT_TRUE(got.empty());
  // With a 41st array the object holding the section is out of reach, so nothing marks the reply
  // as empty and it fails.
  section = ojson::array({section});
  EXPECT_TRUE(parseSearch(section.dump(), got));
}

TEST(ParseSearch, ResultsPage) {
  const std::string r1 = wrap(renderer(vid(1), "Has \"quotes\" and {braces}")).dump();
  const std::string r2 = renderer(vid(2)).dump();
  // Between the two good objects stand a marker with an empty object and one with no colon after
  // it. Neither may yield an entry or stop the scan. Spaces, a line break and a tab around the
  // colon are allowed for.
  std::string page = "<html><script>var ytInitialData = {\"a\":[" + r1 + ",{\"videoRenderer\" :\n {}}, \"videoRenderer\"x," +
                     "{\"videoRenderer\":\t" + r2 + "}]};</script></html>";
  std::vector<video> got;
  ASSERT_FALSE(parseSearch(page, got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Title, "Has \"quotes\" and {braces}");
  EXPECT_EQ(got[1].ID, vid(2));

  // Every object cut off by the end of the bytes: no entry, and the page names videoRenderer.
  const std::string cut = "<script>var ytInitialData = {\"videoRenderer\":" + r2.substr(0, r2.size() - 1);
  Error err = parseSearch(cut, got);
  EXPECT_EQ(err.lookupCode(), "search_unavailable");

  got = {video{}};
  EXPECT_FALSE(parseSearch("<script>var ytInitialData = {\"messageRenderer\":{}};</script>", got));
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(parseSearch("<script>var ytInitialData = {\"messageRenderer\":{},\"lockupViewModel\":{}}</script>", got));
  EXPECT_TRUE(parseSearch("<html>nothing</html>", got));

  // A page with more than 32 objects stops at 32.
  std::string big = "<p>";
  // These are loose fragments with no script or enclosing JSON, since the page scan needs just the
  // marker and the object after it. Forty markers stay under the scan's limit of 128, so the list
  // limit is what stops it.
  for (int i = 0; i < 40; ++i) big += "\"videoRenderer\":" + renderer(vid(i)).dump() + ",";
  ASSERT_FALSE(parseSearch(big, got));
  EXPECT_EQ(got.size(), 32u);
}

TEST(VideoRecord, KeysInOrderAndEmptyOnesLeftOut) {
  video v;
  v.ID = "abcdefghijk";
  v.Title = "T<&>";
  v.Duration = "3:45";
  v.Source = "youtube:abcdefghijk";
  // Set to show that the flag does not reach the JSON written below.
  v.CatalogMV = true;
  std::string out;
  appendJson(out, videoRecord(v));
  EXPECT_EQ(out,
            R"({"id":"abcdefghijk","title":"T\u003c\u0026\u003e","channel":"","duration":"3:45","source":"youtube:abcdefghijk"})");
  v.ChannelID = kChannel;
  v.ArtistBadge = v.Verified = true;
  // `appendJson` adds to the end of the string, so it has to be cleared between records.
  out.clear();
  appendJson(out, videoRecord(v));
  // The first 81 bytes end right after the "id" key, which proves that the optional members come
  // before it.
  EXPECT_EQ(out.substr(0, 81), R"({"channel_id":"UCabcdefghijklmnopqrstuv","artist_badge":true,"verified":true,"id")");
  out.clear();
  appendJson(out, videoList(std::nullopt));
  EXPECT_EQ(out, "null");
  out.clear();
  appendJson(out, videoList(std::vector<video>{}));
  EXPECT_EQ(out, "[]");
}

TEST(SearchCache, ServedUntilExpiryAndEmptiedWholeWhenFull) {
  SearchCache cache;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<video> one(1);
  one[0].ID = "x";
  storeSearch(cache, 8, "q", one, t0);
  std::optional<std::vector<video>> got;
  ASSERT_TRUE(cachedSearch(cache, "q", t0 + std::chrono::minutes(4), got));
  ASSERT_TRUE(got && got->size() == 1);
  // The end of the lifetime is exclusive: at exactly five minutes the entry is no longer served.
  EXPECT_FALSE(cachedSearch(cache, "q", t0 + kSearchCacheLife, got));
  EXPECT_EQ(cache.size(), 1u);  // expired entries stay until replaced

  storeSearch(cache, 8, "empty", {}, t0);
  // Filled beforehand so that the hit has to reset it. The return value tells of a hit, and the
  // list may be absent even then, so callers must check both.
  got = std::vector<video>{};
  ASSERT_TRUE(cachedSearch(cache, "empty", t0, got));
  EXPECT_FALSE(got.has_value());  // a cached empty answer is no list

  // "q", "empty" and k0 to k5 make eight entries, which is exactly the limit.
  for (int i = 0; i < 6; ++i) storeSearch(cache, 8, "k" + std::to_string(i), one, t0);
  ASSERT_EQ(cache.size(), 8u);
  // The size is checked before the key is looked up, so even replacing "q" drops the other seven.
  storeSearch(cache, 8, "q", one, t0);  // also when the key is already there
  EXPECT_EQ(cache.size(), 1u);
  // One entry plus eleven makes twelve. Each store finds at most eleven entries, below the limit
  // of 12, so nothing is emptied until the next one. The limit comes with each call and is not
  // kept in the cache.
  for (int i = 0; i < 11; ++i) storeSearch(cache, 12, "c" + std::to_string(i), one, t0);
  EXPECT_EQ(cache.size(), 12u);
  storeSearch(cache, 12, "c99", one, t0);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(SearchRequest, BodyAndEscaping) {
  // Escaping works on bytes, so the two-byte é becomes %C3%A9 with upper-case digits, while ~ _ .
  // and - pass unchanged.
  EXPECT_EQ(queryEscape("a b&c/\xC3\xA9~_.-"), "a+b%26c%2F%C3%A9~_.-");
  // An empty visitor leaves visitorData out instead of sending an empty one. The comparison is on
  // text, so the order of the keys counts too.
  EXPECT_EQ(searchBody("q", "2.1", "").dump(),
            R"({"context":{"client":{"clientName":"WEB","clientVersion":"2.1","hl":"vi","gl":"VN"}},"query":"q","params":"EgIQAQ%3D%3D"})");
  EXPECT_EQ(searchBody("q", "2.1", "V")["context"]["client"]["visitorData"], "V");
}

}  // namespace
}  // namespace mvw
