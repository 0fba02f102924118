/*
 * Checks the lyrics matching from the inside out: first the normalised text, then the choice among
 * an object's fields, then whole searches with a command and a result list. The search tests build
 * results that differ from the command in one respect at a time, so a failure points at a single
 * rule.
 */
#include "extras/lyrics_match.h"

#include <gtest/gtest.h>

using namespace vel::soundcloud;

TEST(LyricsMatch, NormaliseKeepsLettersAndNumbersLowerCased) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"AC/DC", "acdc"},
      {"ac dc", "acdc"},
      {"Song (Live)", "songlive"},
      {"Song - Live", "songlive"},
      {"Beyonc\xC3\xA9", "beyonc\xC3\xA9"},                  // precomposed letter kept
      {"Beyonce\xCC\x81", "beyonce"},                         // combining mark dropped
      {"\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1"},  // Greek
      {"\xE6\x9D\xB1\xE4\xBA\xAC", "\xE6\x9D\xB1\xE4\xBA\xAC"},  // CJK letters
      {"\xC2\xBD \xE2\x85\xA7 \xD9\xA3", "\xC2\xBD\xE2\x85\xB7\xD9\xA3"},  // No, Nl (lower-cased), Nd
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                // the one multi-character lower case
      {"!!! ... ???", ""},
      {"\xF0\x9F\x8E\xB5 \xE2\x82\xAC", ""},                 // symbols
      {"a\xFF" "b", "ab"},                                    // an ill-formed byte is dropped
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_match_text(c.in), c.out) << c.in;
}

TEST(LyricsMatch, FirstTextField) {
  // The blank value ends in U+3000, a white-space character outside ASCII, so trimming only ASCII
  // blanks would wrongly accept it.
  json object = {{"empty", ""}, {"blank", " \t\n\xE3\x80\x80"}, {"num", 5}, {"text", "  words \n"},
                 {"long", std::string(262145, 'x')}, {"max", std::string(262144, 'y')}};
  EXPECT_EQ(first_text_field(object, {"empty", "blank", "num", "missing", "text"}), "  words \n");
  // One byte over the limit is skipped, and exactly the limit is accepted.
  EXPECT_EQ(first_text_field(object, {"long", "max"}), std::string(262144, 'y'));
  EXPECT_FALSE(first_text_field(object, {"empty", "blank", "long"}));
  EXPECT_FALSE(first_text_field(json::array(), {"text"}));
}

TEST(LyricsMatch, PicksTheFirstMatchingResultWithText) {
  // The command lasts 180 s. The second result is 3.5 s off, the third agrees but has only blank
  // texts, and the fourth, exactly 3 s off, wins before the fifth is looked at.
  json command = {{"title", "Song Live"}, {"artist", "AC/DC"}, {"duration_ms", 180000}};
  json results = json::parse(R"js([
    {"trackName":"Other","artistName":"AC/DC","duration":180,"syncedLyrics":"wrong title"},
    {"trackName":"Song (Live)","artistName":"ac dc","duration":183.5,"syncedLyrics":"too long"},
    {"trackName":"Song (Live)","artistName":"ac dc","duration":180,"syncedLyrics":"  ","plainLyrics":""},
    {"trackName":"Song - Live","artistName":"ACDC","duration":177,"syncedLyrics":" ","plainLyrics":"\nplain\n"},
    {"trackName":"Song Live","artistName":"AC/DC","duration":180,"syncedLyrics":"later"}
  ])js");
  // The line breaks stay because trimming only decides whether a text is usable.
  EXPECT_EQ(pick_lyrics(command, results), "\nplain\n");
}

TEST(LyricsMatch, DurationWindowAndCommandChecks) {
  json base = {{"title", "t"}, {"artist", "a"}, {"duration_ms", 180000}};
  // The names are upper case here and lower case in the command, so a match also depends on the
  // lower-casing.
  auto one = [](json duration) {
    return json::array({json{{"trackName", "T"}, {"artistName", "A"}, {"duration", duration}, {"syncedLyrics", "x"}}});
  };
  struct Case {
    json duration;
    bool match;
  } cases[] = {{177, true}, {183, true}, {183.0, true}, {176.999, false}, {183.5, false}, {"180", false}, {nullptr, false}};
  // Both ends of the window count as a match: 177 and 183 are 3 s from 180, while 176.999 is 3.001
  // s away.
  for (const auto& c : cases) EXPECT_EQ(pick_lyrics(base, one(c.duration)).has_value(), c.match) << c.duration.dump();

  // The result would match at 180 s, so only the command's own duration can cause the refusal:
  // negative, fractional, text or null.
  for (json duration : {json(-1000), json(180000.5), json("180000"), json(nullptr)}) {
    json command = base;
    command["duration_ms"] = duration;
    EXPECT_FALSE(pick_lyrics(command, one(180))) << duration.dump();
  }
  json command = base;
  command.erase("duration_ms");
  EXPECT_FALSE(pick_lyrics(command, one(180)));
  EXPECT_FALSE(pick_lyrics(base, json::object()));
}

TEST(LyricsMatch, EmptyNormalisedNamesMatchEachOther) {
  json command = {{"title", "???"}, {"artist", "..."}, {"duration_ms", 60000}};
  json results = json::parse(R"([{"trackName":"!","artistName":"-","duration":60,"plainLyrics":"la"}])");
  EXPECT_EQ(pick_lyrics(command, results), "la");
  // A name that is not a string skips the result; it is not treated as an empty name, which would
  // match here.
  results[0]["artistName"] = 7;
  EXPECT_FALSE(pick_lyrics(command, results));
}
