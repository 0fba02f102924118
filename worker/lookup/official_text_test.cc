/*
 * Pins down, row by row, how titles, artist credits and channel names from outside are reduced to
 * comparable text and then matched against a wanted song. The cases run from the lowest layer
 * upwards: folding, then cutting credits and tags, then word tests, then the channel and title
 * decisions built on them, and last the built-in tables. When several tests fail together, start
 * with the earliest, since a change in folding shifts the results of the later ones. The tests
 * share no mutable state, so they can run in any order.
 */
#include "lookup/official_text.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace mvw {
namespace {

// Fills only the title, channel, channel id and badge; everything else keeps its default. Unlike a
// parsed search entry, a badge set here does not also set `Verified`.
video titled(const std::string& title, const std::string& channel = "", const std::string& channelId = "",
             bool artistBadge = false) {
  video v;
  v.Title = title;
  v.Channel = channel;
  v.ChannelID = channelId;
  v.ArtistBadge = artistBadge;
  return v;
}

command song(const std::string& title, const std::string& artist) {
  command c;
  c.Title = title;
  c.Artist = artist;
  return c;
}

// The slash in "M/V" becomes a space, which leaves the two words "m v"; that is why phrases
// elsewhere are spelled "official m v".
TEST(Folded, Table) {
  // Some literals are split, as in "\xC3\x87" "a", because a hex escape takes in every hex digit
  // after it; joined, the "a" would become part of the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" !?-- ()", ""},
      {"\xC4\x90\xC3\xAAm Tr\xC4\x83ng (Official M/V)", "dem trang official m v"},  // Đêm Trăng
      {"\xC4\x90\xE1\xBB\x80M", "dem"},                                                // ĐỀM: upper case folds too
      {"e\xCC\x81 \xC3\xA9", "e e"},                                                   // decomposed and precomposed é
      {"\xE1\xBA\xBE", "e"},                                                           // Ế
      {"\xC3\x87" "a \xC3\xBC", "\xC3\xA7" "a \xC3\xBC"},                                 // ç and ü stay
      {"\xE6\xAD\x8C\xE8\xA9\x9E  \xEA\xB0\x80\xEC\x82\xAC", "\xE6\xAD\x8C\xE8\xA9\x9E \xEA\xB0\x80\xEC\x82\xAC"},
      {"  Hello,World__4K\t", "hello world 4k"},
      {"\xD9\xA3", "\xD9\xA3"},  // an Arabic-Indic digit is a decimal digit
      {"\xFF" "abc", "abc"},     // an invalid byte is no letter
  };
  // The streamed input names the failing row, and EXPECT lets the remaining rows run.
  for (const auto& [in, want] : cases) EXPECT_EQ(folded(in), want) << in;
}

// An "x" separates artists only as a word of its own: "A X B" gives "A", while "Ax B" and "Max
// Band" stay whole. "&" and ";" cut without spaces around them.
TEST(PrimaryArtist, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"A feat. B", "A"},   {"A, B & C", "A"},       {"Ax B", "Ax B"},     {"A X B", "A"},
      {"", ""},             {"  A ft B", "A"},       {"A featuring B", "A"}, {"A;B", "A"},
      {"Axe x Bee", "Axe"}, {"A&B", "A"},            {"Max Band", "Max Band"}, {"A FT. B", "A"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(primaryArtist(in), want) << in;
}

// Remaster and version tags go only when bracketed, so "Song - Remastered" stays as it is.
// "(Live)" is kept too, so a live take does not reduce to the plain title.
TEST(SongTitle, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"Song (feat. B)", "Song"},
      {"Song (2011 Remaster)", "Song"},
      {"Song [Explicit]", "Song"},
      {"Song - Remastered", "Song - Remastered"},
      {"Song feat. B", "Song"},
      {"Song (Remastered 2009)", "Song"},
      {"Song (Album Version) [Clean]", "Song"},
      {"Song (Live)", "Song (Live)"},
      {"Song [ft. B] (Remastered)", "Song"},
      {"  Song  ", "Song"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(songTitle(in), want) << in;
}

// The two functions take their arguments in opposite order: `phrase` has the text first,
// `exactPhrase` the words first. Both are string views, so a swap still compiles. `phrase` also
// needs words that are already folded, whereas `exactPhrase` folds both sides.
TEST(Phrases, WholeWordsOnly) {
  EXPECT_TRUE(phrase("New MV out", "mv"));
  EXPECT_FALSE(phrase("mvp", "mv"));
  EXPECT_TRUE(phrase("Song (Official M/V)", "official m v"));
  EXPECT_TRUE(exactPhrase("Official Video", "song - OFFICIAL video!"));
  EXPECT_FALSE(exactPhrase("!!", "!!"));  // empty words never match
  EXPECT_FALSE(exactPhrase("mv", "mvp"));
}

// "Lyrical" must not count as "lyric", because ASCII entries match whole words. Entries in other
// scripts are looked for anywhere, since a word there may run straight into the next character.
TEST(HasContentDescriptor, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"Song (Lyric Video)", true},
      {"Lyrical Song", false},
      {"\xE6\xAD\x8C\xE8\xA9\x9E\xE7\x89\x88 Song", true},  // 歌詞 inside 歌詞版
      {"Song \xEA\xB0\x80\xEC\x82\xAC", true},                // 가사
      {"Song Behind The Scenes", true},
      {"Song (Official Video)", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(hasContentDescriptor(text, titleDescriptors()), want) << text;
}

// Endings come off one after another, but a name that is nothing but "Official" is kept, so it
// does not become empty. "Topic" is no such ending here.
TEST(OwnerName, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"Artist Official YouTube Channel", "artist"}, {"ArtistVEVO", "artist"}, {"Artist VEVO", "artist"},
      {"Artist Channel Official", "artist"},          {"Artist", "artist"},    {"Official", "official"},
      {"Artist Topic", "artist topic"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ownerName(in), want) << in;
}

// An alias needs both the listed channel id and a listed name; either one alone is refused.
// Matching one piece of a longer channel name needs the artist badge. "A & B" matches as a whole
// credit although its primary artist is just "A", and an empty artist must not match an empty
// channel name.
TEST(AutomaticArtistOwner, Table) {
  struct Case {
    const char* what;
    video v;
    command c;
    bool want;
  } cases[] = {
      {"name", titled("", "Artist A Official"), song("S", "Artist A feat. X"), true},
      {"topic", titled("", "Artist A - Topic"), song("S", "Artist A"), true},
      {"spaces", titled("", "ArtistA VEVO"), song("S", "Artist A"), true},
      {"whole credit", titled("", "A & B Official"), song("S", "A & B"), true},
      {"other", titled("", "Someone Else"), song("S", "Artist A"), false},
      {"alias", titled("", "\xE8\x8D\xB7\xE8\x8A\xB1", "UChoaSenOfficial000000E5"), song("S", "Hoa Sen"), true},
      {"alias other channel", titled("", "\xE8\x8D\xB7\xE8\x8A\xB1", "UCxxxxxxxxxxxxxxxxxxxxxx"), song("S", "Hoa Sen"),
       false},
      {"alias name not listed", titled("", "Somebody", "UChoaSenOfficial000000E5"), song("S", "Hoa Sen"), false},
      {"badge piece", titled("", "Some Label | Artist A", "", true), song("S", "Artist A"), true},
      {"badge piece in brackets", titled("", "\xE3\x80\x90" "Artist A\xE3\x80\x91 Music", "", true),
       song("S", "Artist A"), true},
      {"no badge", titled("", "Some Label | Artist A"), song("S", "Artist A"), false},
      {"empty artist", titled("", ""), song("S", ""), false},
  };
  for (const auto& k : cases) EXPECT_EQ(automaticArtistOwner(k.v, k.c), k.want) << k.what;
}

// The two answers differ on purpose: a bare "MV" or "Music Video" satisfies `mainMVLabel` but not
// `officialVideo`.
TEST(Labels, OfficialAndMusicVideo) {
  struct Case {
    std::string title;
    bool official, main;
  } cases[] = {
      {"Song (Official Video)", true, true},
      {"Song | MV Chính Thức", true, true},
      {"Song (MV)", false, true},
      {"Song (M/V)", false, true},
      {"Song Music Video", false, true},
      {"\xE6\xAD\x8C \xE5\xAE\x98\xE6\x96\xB9MV", false, true},  // 官方MV
      {"\xEB\x85\xB8\xEB\x9E\x98 \xEB\xAE\xA4\xEC\xA7\x81\xEB\xB9\x84\xEB\x94\x94\xEC\x98\xA4", false, true},
      {"Song MVP", false, false},
      {"Song", false, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(officialVideo(titled(k.title)), k.official) << k.title;
    EXPECT_EQ(mainMVLabel(titled(k.title)), k.main) << k.title;
  }
}

// "Song Name (Official Music Video) [4K]" folds to "song name official music video 4k" and loses
// its labels from the end. A label between other words stays, and a text made only of labels ends
// up empty.
TEST(TrimPublicationLabels, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"official", ""},
      {"hd song hd", "song"},
      {"Song Name (Official Music Video) [4K]", "song name"},
      {"Song official mid", "song official mid"},
      {"Official MV | HD", ""},
      {"MV Song", "song"},
      {"Mvsong", "mvsong"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimPublicationLabels(in), want) << in;
}

TEST(TrimPublicationLabels, ALongRunOfLabelsTakesTimeInProportionToItsLength) {
  // 2 MB of labels on both sides of the song: one copy of the rest per label removed would move
  // terabytes; a view moves nothing.
  std::string labels;
  while (labels.size() < 1000000) labels += " mv hd (Official Video) 4K |";
  // `labels` grows by 28 bytes a round and stops at 1,000,020. A quadratic trim would show as
  // running time, since only the results are compared.
  EXPECT_EQ(trimPublicationLabels(labels + " Song " + labels), "song");
  EXPECT_EQ(trimPublicationLabels(labels), "");
}

// A song in non-Latin script may be followed by a Latin rendering: twelve one-letter words pass,
// thirteen do not. A digit in that tail or a song of a single character rules it out, and a Latin
// song gets no such allowance.
TEST(SamePublicationSong, Table) {
  const std::string night = "\xE5\xA4\x9C\xE6\x9B\xB2";  // 夜曲
  struct Case {
    std::string song, piece;
    bool want;
  } cases[] = {
      {"Song", "Song (Official Video)", true},
      {"Song", "Song Extra", false},
      {"", "", false},
      {night, night + " Ye Qu", true},
      {night, night + " (Official MV) Nocturne", true},
      {night, night + " Ye Qu 2", false},
      {"\xE5\xA4\x9C", "\xE5\xA4\x9C ye", false},  // one character
      {night, night + " a b c d e f g h i j k l", true},
      {night, night + " a b c d e f g h i j k l m", false},
  };
  for (const auto& k : cases) EXPECT_EQ(samePublicationSong(k.song, k.piece), k.want) << k.song << " / " << k.piece;
}

// Quotes mark the song by themselves, so the unquoted "Label Presents Song MV" fails. Without them
// the song must fill a whole piece, or what remains once the artist is taken off; merely occurring
// in "Another Song" is not enough.
TEST(PublicationSongMatch, Readings) {
  struct Case {
    std::string title, song, artist;
    bool want;
  } cases[] = {
      {"Label Presents 'Song' MV", "Song", "Artist", true},
      {"Label Presents Song MV", "Song", "Artist", false},
      {"Song - Studio Take", "Song", "Artist", true},
      {"Artist Song (Official Video)", "Song", "Artist", true},
      {"Song Artist (Official Video)", "Song", "Artist", true},
      {"Artist \xE3\x80\x8C" "Song\xE3\x80\x8D MV", "Song", "Artist", true},
      {"Artist | Song (feat. B)", "Song", "Artist", true},
      {"Artist \xE2\x80\x93 Song", "Song (feat. X)", "Artist", true},
      {"Artist - Another Song", "Song", "Artist", false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(publicationSongMatch(titled(k.title), song(k.song, k.artist)), k.want) << k.title;
  }
}

// The wanted artist may stand anywhere among the credited ones, with a bracketed second name after
// it, but must match as a whole name: "Artist AB" is not "Artist A".
TEST(PublisherArtistCredit, Table) {
  struct Case {
    std::string title, artist;
    bool want;
  } cases[] = {
      {"Song Name - Artist A x Artist B (Official MV)", "Artist A", true},
      {"Song Name - Artist B & Artist A (Official MV)", "Artist A", true},
      {"Song Name - Artist A (\xEC\x95\x84\xED\x8B\xB0\xEC\x8A\xA4\xED\x8A\xB8) (Official MV)", "Artist A", true},
      {"Song Name (Official MV)", "Artist A", false},
      {"Song Name - Artist AB (Official MV)", "Artist A", false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(publisherArtistCredit(titled(k.title), song("Song Name", k.artist)), k.want) << k.title;
  }
}

TEST(Tables, WellFormed) {
  auto channelId = [](const std::string& id) { return validChannelID(id); };
  EXPECT_EQ(labelChannels().size(), 4u);
  for (const auto& [id, name] : labelChannels()) {
    // Ids read from search results pass the same check, so a malformed key here could never match
    // one of them.
    EXPECT_TRUE(channelId(id)) << id;
    // Names must be stored already folded; a capital or a mark would keep them from equalling
    // folded text.
    EXPECT_EQ(folded(name), name);
    EXPECT_GE(name.size(), 6u);
    EXPECT_LE(name.size(), 20u);
  }
  ASSERT_EQ(artistAliases().size(), 2u);
  std::vector<size_t> sizes;
  for (const auto& [id, forms] : artistAliases()) {
    EXPECT_TRUE(channelId(id)) << id;
    sizes.push_back(forms.size());
    for (const auto& f : forms) EXPECT_EQ(folded(f), f);
  }
  // The map is ordered by channel id, so sorting the counts keeps the check independent of the
  // ids.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 4}));
  // These counts are exact: adding or removing a list entry means changing the number here as
  // well.
  EXPECT_EQ(publicationLabels().size(), 23u);
  EXPECT_EQ(channelDescriptors().size(), 13u);
  EXPECT_EQ(titleDescriptors().size(), 38u);
  EXPECT_EQ(extraDescriptors().size(), 77u);
  EXPECT_EQ(variantGroups().size(), 8u);
  EXPECT_EQ(languageGroups().size(), 4u);
}

}  // namespace
}  // namespace mvw
