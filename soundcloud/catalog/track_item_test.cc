/*
 * Pins down how entries become TrackItem records: the full mapping, the fallbacks, which ids and
 * playlist marks count, how durations are cut, and how a list is filtered. The expected values are
 * spelled out in full, so a change to a fallback text or to the URI form shows up here.
 */
#include "catalog/track_item.h"

#include <gtest/gtest.h>

using namespace vel::soundcloud;

namespace {

// Starts from the smallest entry that is accepted and lays `extra` over it; update() replaces
// members of the same name, so a test could also override the "id".
json entry_with(json extra) {
  json entry = {{"id", "123"}};
  entry.update(extra);
  return entry;
}

}  // namespace

TEST(TrackItem, FromFullEntry) {
  json entry = json::parse(R"({"id":"42","title":"Song","uploader":"Uploader","artist":"Artist","duration":215.3,
    "vel_cover":"https://i1.sndcdn.com/a.jpg","vel_permalink":"https://soundcloud.com/u/song","extra":1})");
  auto item = entry_to_track_item(entry);
  ASSERT_TRUE(item);
  // Comparing the whole object also proves that the unknown member "extra" is dropped and that
  // 215.3 seconds becomes 215300.
  EXPECT_EQ(item->to_json(), json::parse(R"({"id":"soundcloud:tracks:42","uri":"soundcloud:tracks:42",
    "title":"Song","artist":"Artist","album":"SoundCloud \u00b7 Uploader","uploader":"Uploader",
    "cover":"https://i1.sndcdn.com/a.jpg","permalink":"https://soundcloud.com/u/song","duration_ms":215300})"));
}

TEST(TrackItem, FallbacksForMissingOrNonStringKeys) {
  auto bare = entry_to_track_item(json{{"id", "7"}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->title, "Untitled");
  EXPECT_EQ(bare->uploader, "SoundCloud");
  // The artist takes the uploader after the uploader's own fallback, which is why both read
  // "SoundCloud".
  EXPECT_EQ(bare->artist, "SoundCloud");
  EXPECT_EQ(bare->album, "SoundCloud \xC2\xB7 SoundCloud");
  EXPECT_EQ(bare->cover, "");
  EXPECT_EQ(bare->permalink, "");
  EXPECT_EQ(bare->duration_ms, 0u);

  // The artist falls back to the uploader; non-strings count as missing; empty strings stay empty.
  auto mixed = entry_to_track_item(entry_with({{"uploader", "Up"}, {"title", 5}, {"artist", nullptr}, {"vel_cover", ""}}));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->title, "Untitled");
  EXPECT_EQ(mixed->artist, "Up");
  EXPECT_EQ(mixed->cover, "");
  auto empty = entry_to_track_item(entry_with({{"title", ""}, {"uploader", ""}}));
  EXPECT_EQ(empty->title, "");
  // The artist is missing here, so it copies the uploader, and an empty uploader is a value like
  // any other: no second fallback sets in.
  EXPECT_EQ(empty->artist, "");
  EXPECT_EQ(empty->album, "SoundCloud \xC2\xB7 ");
}

TEST(TrackItem, IdsAndKinds) {
  // The limits are 32 digits accepted and 33 refused. A numeric id is refused even though its
  // digits would fit, and a playlist mark counts when it is the JSON value true; "true" and 1
  // leave the entry a track.
  struct Case {
    json entry;
    const char* uri;  // nullptr: skipped
  } cases[] = {
      {json{{"id", "1"}}, "soundcloud:tracks:1"},
      {json{{"id", std::string(32, '9')}}, "soundcloud:tracks:99999999999999999999999999999999"},
      {json{{"id", std::string(33, '9')}}, nullptr},
      {json{{"id", "12a"}}, nullptr},
      {json{{"id", ""}}, nullptr},
      {json{{"id", " 12"}}, nullptr},
      {json{{"id", "\xD9\xA3"}}, nullptr},  // an Arabic-Indic digit is no ASCII digit
      {json{{"id", 12}}, nullptr},
      {json{{"title", "no id"}}, nullptr},
      {json::array({"12"}), nullptr},
      {json{{"id", "5"}, {"vel_playlist", true}}, "soundcloud:playlists:5"},
      {json{{"id", "5"}, {"vel_playlist", "true"}}, "soundcloud:tracks:5"},
      {json{{"id", "5"}, {"vel_playlist", 1}}, "soundcloud:tracks:5"},
  };
  for (const auto& c : cases) {
    auto item = entry_to_track_item(c.entry);
    if (c.uri == nullptr) {
      EXPECT_FALSE(item) << c.entry.dump();
    } else {
      ASSERT_TRUE(item) << c.entry.dump();
      EXPECT_EQ(item->uri, c.uri);
      EXPECT_EQ(item->to_json()["id"], c.uri);
    }
  }
}

TEST(TrackItem, Durations) {
  // Fractions of a millisecond are cut, not rounded: 2147483.6469 seconds is 2147483646.9 ms and
  // gives 2147483646. Negative and non-numeric values give 0, and values beyond the limit stop at
  // 2147483647.
  struct Case {
    json duration;
    uint32_t ms;
  } cases[] = {
      {215.3, 215300},  {180, 180000},        {0, 0},         {0.0009, 0},
      {1e10, 2147483647}, {2147484, 2147483647}, {2147483.6469, 2147483646},
      {-5, 0},          {-0.5, 0},             {"215", 0},     {nullptr, 0},
      {true, 0},        {18446744073709551615ULL, 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_to_track_item(entry_with({{"duration", c.duration}}))->duration_ms, c.ms)
      << c.duration.dump();
  EXPECT_EQ(entry_to_track_item(json{{"id", "1"}})->duration_ms, 0u);
}

TEST(TrackItem, BuildKeepsOrderAndSkipsRefusedEntries) {
  // Five entries go in and three come out: the numeric id and the bare string are left out, and
  // the rest keep the input order 3, 1, 2 instead of being sorted.
  json entries = json::parse(R"([{"id":"3"},{"id":3},"x",{"id":"1","vel_playlist":true},{"id":"2"}])");
  auto items = build_track_items(entries);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].uri, "soundcloud:tracks:3");
  EXPECT_EQ(items[1].uri, "soundcloud:playlists:1");
  EXPECT_EQ(items[2].uri, "soundcloud:tracks:2");
  EXPECT_TRUE(build_track_items(json::object()).empty());
}

TEST(TrackItem, TrackUriForm) {
  EXPECT_TRUE(is_track_uri("soundcloud:tracks:1"));
  EXPECT_TRUE(is_track_uri("soundcloud:tracks:" + std::string(32, '0')));
  // Covers both ends of the digit count, then a wrong kind, a prefix in another case and a
  // trailing space, since the match is exact.
  EXPECT_FALSE(is_track_uri("soundcloud:tracks:" + std::string(33, '0')));
  EXPECT_FALSE(is_track_uri("soundcloud:tracks:"));
  EXPECT_FALSE(is_track_uri("soundcloud:playlists:1"));
  EXPECT_FALSE(is_track_uri("Soundcloud:tracks:1"));
  EXPECT_FALSE(is_track_uri("soundcloud:tracks:1 "));
}
