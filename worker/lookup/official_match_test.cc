/*
 * Exercises the matching rules by starting from an entry and a song that fit each other and
 * changing a little at a time. The table tests build fresh values for each row and print the row's
 * text or numbers when it fails. The later tests follow the real order of work: catalog marks,
 * then candidates, then the check of the resolved video. Song lengths are milliseconds and entry
 * lengths are "m:ss" text, so 200000 and "3:20" are the matching pair.
 */
#include "lookup/official_match.h"

#include <gtest/gtest.h>

#include "lookup/official_fixture.h"

#include <functional>

namespace mvw {
namespace {

using fixture::kChannel;
using fixture::officialEntry;
const std::string kLabel = "UCnorthwindRecords0000A1";  // "northwind records" in the label table

// The defaults agree with officialEntry(), so an unchanged pair is accepted and a test passes only
// what it varies.
command song(const std::string& title = "Song", const std::string& artist = "Artist A", int64_t ms = 200000) {
  command c;
  c.Title = title;
  c.Artist = artist;
  c.Duration = ms;
  return c;
}

// A refusal shows that some check failed, not which one: "Artist A - Song (Official Lyric Video)"
// already stops at the missing music-video label, before the descriptor lists are searched.
TEST(StrictOfficialMV, AcceptsAndRefuses) {
  struct Case {
    const char* what;
    std::function<void(video&, command&)> change;
    bool want;
  } cases[] = {
      {"owner's official video", [](video&, command&) {}, true},
      {"no artist", [](video&, command& c) { c.Artist = " , B"; }, false},
      {"bad id", [](video& v, command&) { v.ID = v.Source = "short"; }, false},
      {"source names another id", [](video& v, command&) { v.Source = "youtube:AAAAAAAAAA2"; }, false},
      {"bad channel id", [](video& v, command&) { v.ChannelID = "UCshort"; }, false},
      {"unverified", [](video& v, command&) { v.Verified = false; }, false},
      {"someone else's channel", [](video& v, command&) { v.Channel = "Random Uploads"; }, false},
      {"topic channel", [](video& v, command&) { v.Channel = "Artist A - Topic"; }, false},
      {"fan channel of the artist",
       [](video& v, command&) {
         // With the badge, the piece before "|" proves ownership, so it is the word "fan" in the
         // channel name that refuses this entry.
         v.Channel = "Artist A | Fan Club";
         v.ArtistBadge = true;
       },
       false},
      {"lyrics channel of the artist",
       [](video& v, command&) {
         // A bracket cuts the channel name just as "|" does, which again leaves the refusal to the
         // channel descriptors.
         v.Channel = "Artist A (Lyrics)";
         v.ArtistBadge = true;
       },
       false},
      {"no music-video label", [](video& v, command&) { v.Title = "Artist A - Song"; }, false},
      {"catalog vouches without label",
       [](video& v, command&) {
         // The channel is neither the artist's nor a known label and the title has no music-video
         // label, so acceptance rests on the catalog mark alone.
         v.Title = "Song";
         v.Channel = "Any Verified Channel";
         v.CatalogMV = true;
       },
       true},
      {"catalog vouched still needs the song",
       [](video& v, command&) {
         // The mark skips the label and credit checks but not the song comparison.
         v.Title = "Other Song";
         v.CatalogMV = true;
       },
       false},
      {"catalog vouched still avoids descriptors",
       [](video& v, command&) {
         v.Title = "Song (Lyrics)";
         v.CatalogMV = true;
       },
       false},
      {"another song", [](video& v, command&) { v.Title = "Artist A - Other (Official Video)"; }, false},
      {"lyric video", [](video& v, command&) { v.Title = "Artist A - Song (Official Lyric Video)"; }, false},
      {"audio", [](video& v, command&) { v.Title = "Artist A - Song (Official Video) [Audio]"; }, false},
      {"live for a studio song", [](video& v, command&) { v.Title = "Artist A - Song (Live) (Official Video)"; },
       false},
      {"live for a live song",
       [](video& v, command& c) {
         // Both titles say live, and cutting "song live" out of the video title keeps "live" away
         // from the extra descriptors.
         v.Title = "Artist A - Song (Live) (Official Video)";
         c.Title = "Song (Live)";
       },
       true},
      {"japanese version for the plain song",
       [](video& v, command&) { v.Title = "Artist A - Song (Japanese Ver.) (Official Video)"; }, false},
      {"japanese version for the japanese song",
       [](video& v, command& c) {
         // songTitle leaves this bracket in place, so "song japanese ver" is compared as the full
         // name on both sides.
         v.Title = "Artist A - Song (Japanese Ver.) (Official Video)";
         c.Title = "Song (Japanese Ver.)";
       },
       true},
      {"live song in CJK with a live video",
       [](video& v, command& c) {
         // The live word stands alone in both titles, so the live group agrees, and as part of the
         // song name it is cut out before the extra descriptors are searched.
         v.Title = "Artist A - \xE5\xA4\x9C\xE6\x9B\xB2 \xE7\x8E\xB0\xE5\x9C\xBA (Official MV)";
         c.Title = "\xE5\xA4\x9C\xE6\x9B\xB2 \xE7\x8E\xB0\xE5\x9C\xBA";  // 夜曲 现场
       },
       true},
      {"live joined to other CJK letters is no live word",
       [](video& v, command& c) {
         v.Title = "\xE5\xA4\x9C\xE6\x9B\xB2 MV \xE7\x8E\xB0\xE5\x9C\xBA\xE7\x89\x88\xE6\x9C\xAC";
         c.Title = "\xE5\xA4\x9C\xE6\x9B\xB2 \xE7\x8E\xB0\xE5\x9C\xBA";  // 夜曲 现场: the song says live
       },
       false},
      {"label credits the artist",
       [](video& v, command&) {
         v.ChannelID = kLabel;
         v.Channel = "Northwind Records";
         // Once the song and the label are cut off, "artist a x artist b" is split at the "x" and
         // its first part is the wanted artist.
         v.Title = "Song - Artist A x Artist B (Official MV)";
       },
       true},
      {"label without credit",
       [](video& v, command&) {
         v.ChannelID = kLabel;
         v.Channel = "Northwind Records";
         // Nothing is left to serve as a credit after the song and the label are cut off.
         v.Title = "Song (Official MV)";
       },
       false},
      {"label id under another name",
       [](video& v, command&) {
         v.ChannelID = kLabel;
         // "northwind" is not the "northwind records" that the table holds for this id.
         v.Channel = "Northwind";
         v.Title = "Song - Artist A (Official MV)";
       },
       false},
      {"owner needs no credit", [](video& v, command&) { v.Title = "Song (Official MV)"; }, true},
  };
  for (const auto& k : cases) {
    // Fresh copies keep one row's change from reaching the next row.
    video v = officialEntry();
    command c = song();
    k.change(v, c);
    EXPECT_EQ(strictOfficialMV(v, c), k.want) << k.what;
  }
}

// Most limits are tested from both sides. A 100 s song allows 20 s less and 50 s more, so 1:20 to
// 2:30. A song length of zero or below counts as unknown and leaves the fixed range of 30 s to 20
// min.
TEST(OfficialDurationMatch, Ranges) {
  struct Case {
    int64_t songMs;
    const char* length;
    bool catalog, want;
  } cases[] = {
      {0, "0:25", false, false},   {0, "20:00", false, true},  {0, "0:30", false, true},   {0, "20:01", false, false},
      {200000, "2:49", false, false}, {200000, "2:50", false, true}, {200000, "5:00", false, true},
      {200000, "5:01", false, false}, {200000, "10:00", true, true},  {200000, "10:01", true, false},
      {100000, "1:20", false, true}, {100000, "1:19", false, false}, {100000, "2:30", false, true},
      {100000, "2:31", false, false}, {100000, "5:00", true, true},  {100000, "5:01", true, false},
      {200000, "0:00", false, false}, {200000, "x", false, false},   {-5, "3:00", false, true},
      {1000000, "16:10", false, true},  // shorter by at most 30 s and longer by at most 150 s
      {1000000, "16:09", false, false}, {1000000, "19:10", false, true},  {1000000, "19:11", false, false},
  };
  for (const auto& k : cases) {
    video v = officialEntry();
    v.Duration = k.length;
    v.CatalogMV = k.catalog;
    EXPECT_EQ(officialDurationMatch(v, song("Song", "Artist A", k.songMs)), k.want) << k.songMs << " " << k.length;
  }
}

TEST(OfficialCandidates, RankedStably) {
  // Scores 5 + 0.2 = 5.2, so it ranks last although its length fits exactly.
  video label = officialEntry("LLLLLLLLLL1");
  label.ChannelID = kLabel;
  label.Channel = "Northwind Records";
  label.Title = "Song - Artist A (Official Video)";
  label.Duration = "3:20";
  video far = officialEntry("FFFFFFFFFF1");
  far.Duration = "4:50";  // 90 s longer than the song
  video first = officialEntry("OOOOOOOOOO1");
  first.Title = "Artist A - Song (MV)";  // no official-video label: 0.2 less
  video second = officialEntry("OOOOOOOOOO2");
  second.Title = "Artist A - Song (MV)";
  video refused = officialEntry("RRRRRRRRRR1");
  refused.Verified = false;
  video labelled = officialEntry("PPPPPPPPPP1");
  // The input order differs from the expected ranking, and `first` stands before `second`, so
  // their equal score of 6 shows that ties keep the list order.
  auto got = officialCandidates({label, far, first, refused, second, labelled}, song());
  std::vector<std::string> ids;
  for (const auto& v : got) ids.push_back(v.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"PPPPPPPPPP1", "FFFFFFFFFF1", "OOOOOOOOOO1", "OOOOOOOOOO2", "LLLLLLLLLL1"}));
  EXPECT_DOUBLE_EQ(officialScore(labelled, song()), 6.2);
  EXPECT_DOUBLE_EQ(officialScore(far, song()), 6.2 - 90.0 / 10000);
  // An unknown song length drops the length term, which leaves the full 6.2.
  EXPECT_DOUBLE_EQ(officialScore(labelled, song("Song", "Artist A", 0)), 6.2);
}

TEST(OfficialCandidates, JudgingStopsWhenTheLookupIsOver) {
  const std::vector<video> list = {officialEntry("AAAAAAAAAA1"), officialEntry("AAAAAAAAAA2"),
                                   officialEntry("AAAAAAAAAA3")};
  // The first question is answered no and the first entry is judged; the second is answered yes
  // before the second entry, so exactly one remains.
  int asked = 0;
  auto got = officialCandidates(list, song(), [&] { return ++asked > 1; });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "AAAAAAAAAA1");
  EXPECT_TRUE(officialCandidates(list, song(), [] { return true; }).empty());
  // Has the same id as the first list entry, and the id is what ties a catalog entry to a search
  // entry.
  video vouched = officialEntry();
  vouched.CatalogMV = true;
  vouched.Title = "Song";
  EXPECT_FALSE(corroborateCatalog(list, {vouched}, song(), [] { return true; })[0].CatalogMV);
  EXPECT_TRUE(corroborateCatalog(list, {vouched}, song(), [] { return false; })[0].CatalogMV);
}

TEST(CorroborateCatalog, VouchesOnlyForConfirmedEntries) {
  video plain = officialEntry();
  plain.Title = "Artist A - Song";  // no music-video label: refused alone
  video other = officialEntry("BBBBBBBBBB1");
  other.Title = "Artist A - Other (Official Video)";
  other.CatalogMV = true;  // a stale flag is cleared
  video catalogEntry = officialEntry();
  catalogEntry.CatalogMV = true;
  // A catalog entry can confirm without being verified; when the search entry is judged later, its
  // own flag is the one that counts.
  catalogEntry.Verified = false;
  catalogEntry.Title = "Song";
  // Shares its id with `other` but belongs to another artist's channel, so it confirms nothing.
  video wrongArtist = officialEntry("BBBBBBBBBB1");
  wrongArtist.CatalogMV = true;
  wrongArtist.Channel = "Somebody";
  wrongArtist.Title = "Song";
  const command c = song();
  ASSERT_TRUE(officialCandidates({plain}, c).empty());
  // `plain` is passed twice and kept once, which makes two entries out of three.
  auto got = corroborateCatalog({plain, other, plain}, {catalogEntry, wrongArtist}, c);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].CatalogMV);
  EXPECT_FALSE(got[1].CatalogMV);
  auto candidates = officialCandidates(got, c);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].ID, plain.ID);

  catalogEntry.Duration = "9:00";  // the vouched range of a 200 s song reaches 600 s
  EXPECT_TRUE(corroborateCatalog({plain}, {catalogEntry}, c)[0].CatalogMV);
  // 630 s is 430 s longer than the song, past the 400 s that a catalog mark allows.
  catalogEntry.Duration = "10:30";
  EXPECT_FALSE(corroborateCatalog({plain}, {catalogEntry}, c)[0].CatalogMV);
  catalogEntry.Duration = "3:20";
  // The source now names another video than the id, so the entry is skipped before its text is
  // compared.
  catalogEntry.Source = "youtube:BBBBBBBBBB1";
  EXPECT_FALSE(corroborateCatalog({plain}, {catalogEntry}, c)[0].CatalogMV);
}

TEST(ConfirmOfficialMV, TheResolvedVideoMustBeTheSame) {
  const video v = officialEntry();
  const command c = song();
  choice p;
  p.VideoID = v.ID;
  p.ChannelID = v.ChannelID;
  p.Title = "Artist A - Song (Official Video)";
  p.Author = "Artist A";
  // The half second is cut off when the length is written as "3:20", so the difference to the song
  // is zero.
  p.Duration = 200500;
  p.Height = 720;
  choice out;
  ASSERT_TRUE(confirmOfficialMV(v, c, p, out));
  EXPECT_TRUE(out.Official);
  EXPECT_EQ(out.Height, 720);

  // Each row spoils one field of a choice that was just accepted. The length row gives "6:40", 200
  // s over the song where 100 s is the limit.
  struct Case {
    const char* what;
    std::function<void(choice&)> change;
  } refused[] = {
      {"live", [](choice& x) { x.Live = true; }},
      {"other video", [](choice& x) { x.VideoID = "AAAAAAAAAA2"; }},
      {"other channel", [](choice& x) { x.ChannelID = "UCbbbbbbbbbbbbbbbbbbbbbb"; }},
      {"bad channel", [](choice& x) { x.ChannelID = ""; }},
      {"no title", [](choice& x) { x.Title = "  "; }},
      {"no author", [](choice& x) { x.Author = ""; }},
      {"unknown length", [](choice& x) { x.Duration = 0; }},
      {"length off", [](choice& x) { x.Duration = 400000; }},
      {"changed title", [](choice& x) { x.Title = "Artist A - Song (Lyric Video)"; }},
  };
  for (const auto& k : refused) {
    choice q = p;
    k.change(q);
    // A new output for each row shows that a refusal leaves it untouched.
    choice none;
    EXPECT_FALSE(confirmOfficialMV(v, c, q, none)) << k.what;
    EXPECT_FALSE(none.Official) << k.what;
  }
  // The resolved data is still good here, so the refusal comes from the entry itself, which is
  // judged first.
  video unaccepted = v;
  unaccepted.Verified = false;
  EXPECT_FALSE(confirmOfficialMV(unaccepted, c, p, out));
}

}  // namespace
}  // namespace mvw
