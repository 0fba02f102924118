/*
 * Checks the catalog parser on replies built in code, and the cache key and request body by exact
 * comparison. The helpers nest from the inside out: text runs form columns, two columns form an
 * item, and replyOf() wraps the items and writes them as text. Each rejected item is meant to
 * break one rule, so a failure points at the rule concerned.
 */
#include "lookup/catalog.h"

#include <gtest/gtest.h>

namespace mvw {
namespace {

// Has the 24-character form starting with "UC" that the parser accepts as a channel ID. The
// profile ID used below has the same form, so only its page type can rule it out.
const std::string kArtistId = "UCartistartistartist0001";

ojson run(const std::string& text) { return {{"text", text}}; }

ojson browseRun(const std::string& text, const std::string& id, const std::string& page) {
  ojson r = run(text);
  r["navigationEndpoint"]["browseEndpoint"]["browseId"] = id;
  r["navigationEndpoint"]["browseEndpoint"]["browseEndpointContextSupportedConfigs"]
   ["browseEndpointContextMusicConfig"]["pageType"] = page;
  return r;
}

ojson column(const ojson& runs) {
  return {{"musicResponsiveListItemFlexColumnRenderer", {{"text", {{"runs", runs}}}}}};
}

// One catalog item: its title run carries the id and kind; `credits` is the second column's runs.
ojson item(const std::string& id, const std::string& kind, const ojson& credits, const std::string& title = "Song") {
  ojson titleRun = run(title);
  titleRun["navigationEndpoint"]["watchEndpoint"]["videoId"] = id;
  titleRun["navigationEndpoint"]["watchEndpoint"]["watchEndpointMusicSupportedConfigs"]["watchEndpointMusicConfig"]
          ["musicVideoType"] = kind;
  ojson r;
  // ojson::array is spelled out because the library may read bare braces around a single value as
  // that value, not as a list of one.
  r["musicResponsiveListItemRenderer"]["flexColumns"] = ojson::array({column(ojson::array({titleRun})), column(credits)});
  return r;
}

// Mimics a full credits column: the separators and the view count contain no colon, so only the
// last run can be taken as the length.
ojson artistCredits(const std::string& length = "3:20") {
  return ojson::array({run("Video"), run(" • "), browseRun("Artist A", kArtistId, "MUSIC_PAGE_TYPE_ARTIST"),
                       run(" • "), run("1.2M views"), run(" • "), run(length)});
}

std::string replyOf(const ojson& items) {
  ojson doc;
  // The parser finds items by their renderer key at any level within its limits, so the names of
  // these wrappers do not affect the result.
  doc["contents"]["tabbedSearchResultsRenderer"]["tabs"] = ojson::array({ojson{{"shelf", items}}});
  return doc.dump();
}

// Of nine items two survive, AAAAAAAAAA1 and AAAAAAAAAA4. The others fail on video type, a missing
// column, the page type, the length, a repeated ID or a malformed ID.
TEST(ParseMusicCatalog, OfficialEntriesOnly) {
  ojson albumFirst = ojson::array({browseRun("The Album", "MPREb_album", "MUSIC_PAGE_TYPE_ALBUM"),
                                   browseRun("A Profile", "UCprofileprofileprofile1", "MUSIC_PAGE_TYPE_USER_CHANNEL"),
                                   browseRun("Artist A", kArtistId, "MUSIC_PAGE_TYPE_ARTIST"),
                                   browseRun("Artist B", "UCartistartistartist0002", "MUSIC_PAGE_TYPE_ARTIST"),
                                   run("4:10")});
  // The channel ID is valid here; the page type alone must reject the item.
  ojson noArtistPage = ojson::array({browseRun("Artist A", kArtistId, "MUSIC_PAGE_TYPE_USER_CHANNEL"), run("3:00")});
  ojson noLength = ojson::array({browseRun("Artist A", kArtistId, "MUSIC_PAGE_TYPE_ARTIST"), run("180")});
  ojson oneColumn = item("AAAAAAAAAA9", "MUSIC_VIDEO_TYPE_OMV", artistCredits());
  // Leaves the title column, with a valid ID and type, but no credits column to read.
  oneColumn["musicResponsiveListItemRenderer"]["flexColumns"].erase(1);
  ojson items = ojson::array({
      item("AAAAAAAAAA1", "MUSIC_VIDEO_TYPE_OMV", artistCredits()),
      item("AAAAAAAAAA2", "MUSIC_VIDEO_TYPE_UGC", artistCredits()),
      item("AAAAAAAAAA3", "MUSIC_VIDEO_TYPE_ATV", artistCredits()),
      oneColumn,
      item("AAAAAAAAAA4", "MUSIC_VIDEO_TYPE_OMV", albumFirst),
      item("AAAAAAAAAA5", "MUSIC_VIDEO_TYPE_OMV", noArtistPage),
      item("AAAAAAAAAA6", "MUSIC_VIDEO_TYPE_OMV", noLength),
      item("AAAAAAAAAA1", "MUSIC_VIDEO_TYPE_OMV", artistCredits("9:99")),  // listed again in another section
      item("short", "MUSIC_VIDEO_TYPE_OMV", artistCredits()),
  });
  std::vector<video> got;
  ASSERT_FALSE(parseMusicCatalog(replyOf(items), got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "AAAAAAAAAA1");
  EXPECT_EQ(got[0].Duration, "3:20");  // the view count has no ":", the length does
  EXPECT_EQ(got[0].Channel, "Artist A");
  EXPECT_EQ(got[0].ChannelID, kArtistId);
  EXPECT_EQ(got[0].Title, "Song");
  EXPECT_EQ(got[0].Source, "youtube:AAAAAAAAAA1");
  EXPECT_TRUE(got[0].CatalogMV);
  // A catalog entry says nothing about channel badges, so these flags must keep their defaults.
  EXPECT_FALSE(got[0].Verified || got[0].ArtistBadge);
  EXPECT_EQ(got[1].ID, "AAAAAAAAAA4");
  EXPECT_EQ(got[1].ChannelID, kArtistId);  // the first artist page, after album and profile
  EXPECT_EQ(got[1].Duration, "4:10");
}

TEST(ParseMusicCatalog, BoundsAndErrors) {
  ojson items = ojson::array();
  for (int i = 0; i < 50; ++i) {
    char id[16];
    // Eight letters and three digits make the 11 characters of a valid video ID, so all 50 items
    // would qualify and only the limit of 32 stops the list.
    std::snprintf(id, sizeof id, "CCCCCCCC%03d", i);
    items.push_back(item(id, "MUSIC_VIDEO_TYPE_OMV", artistCredits()));
  }
  std::vector<video> got;
  ASSERT_FALSE(parseMusicCatalog(replyOf(items), got));
  EXPECT_EQ(got.size(), 32u);
  EXPECT_EQ(got[31].ID, "CCCCCCCC031");
  // A failed reading leaves the 32 earlier entries in `got`, so the emptiness check after "{}"
  // proves that a successful one replaces the list.
  EXPECT_TRUE(parseMusicCatalog("<html>", got));
  ASSERT_FALSE(parseMusicCatalog("{}", got));
  EXPECT_TRUE(got.empty());
}

TEST(MusicCatalogRequest, KeyAndBody) {
  // The length is given because the literal's leading zero byte would otherwise end it: 1 for that
  // byte, 8 for "catalog:" and 11 for "artist song" make 20.
  EXPECT_EQ(catalogKey("  Artist SONG \t"), std::string("\0catalog:artist song", 20));
  EXPECT_EQ(catalogKey("artist song"), catalogKey(" ARTIST Song"));
  ojson body = catalogBody(" Artist Song ", "");
  // Comparing the whole text works because ojson writes members in the order they were added. The
  // query keeps its outer spaces here, whereas the cache key trims them.
  EXPECT_EQ(body.dump(),
            R"({"context":{"client":{"clientName":"WEB_REMIX","clientVersion":"1.20261020.10.00","hl":"en","gl":"US"}},)"
            R"("query":" Artist Song ","params":"EgWKAQIQAWoKEAkQBRAKEAMQBA%3D%3D"})");
  EXPECT_EQ(catalogBody("q", "V")["context"]["client"]["visitorData"], "V");
}

}  // namespace
}  // namespace mvw
