#include "catalog/catalog_cache.h"

#include <gtest/gtest.h>

#include "loop/events.h"

using namespace vel::soundcloud;
using namespace std::chrono_literals;

namespace {

json event_of_size(size_t text_bytes, int tag = 0) {
  // {"event":"results","pad":"...","tag":N} with the pad chosen so the compact text has the given length.
  json event = {{"event", "results"}, {"pad", ""}, {"tag", tag}};
  std::string text;
  append_json(text, event);
  event["pad"] = std::string(text_bytes - text.size(), 'p');
  return event;
}

size_t text_size(const json& event) {
  std::string text;
  append_json(text, event);
  return text.size();
}

}  // namespace

TEST(CatalogCache, HitWithinTheAgeThenExpiresAt120Seconds) {
  CatalogCache cache;
  auto t0 = CatalogCache::Clock::now();
  EXPECT_FALSE(cache.lookup("k", false, t0));
  cache.store("k", json{{"n", 1}}, t0);
  EXPECT_EQ(cache.lookup("k", false, t0 + 119s), (json{{"n", 1}}));
  EXPECT_EQ(cache.lookup("k", false, t0 + 120s - 1ms), (json{{"n", 1}}));
  EXPECT_FALSE(cache.lookup("k", false, t0 + 120s));
  EXPECT_EQ(cache.size(), 0u);  // aged-out entries leave the map
}

TEST(CatalogCache, RefreshDropsEveryEntry) {
  CatalogCache cache;
  auto t0 = CatalogCache::Clock::now();
  cache.store("a", json{{"n", 1}}, t0);
  cache.store("b", json{{"n", 2}}, t0);
  EXPECT_FALSE(cache.lookup("a", true, t0));
  EXPECT_FALSE(cache.lookup("b", false, t0));
}

TEST(CatalogCache, SameKeyIsReplaced) {
  CatalogCache cache;
  auto t0 = CatalogCache::Clock::now();
  cache.store("a", json{{"n", 1}}, t0);
  cache.store("a", json{{"n", 2}}, t0 + 100s);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.lookup("a", false, t0 + 130s), (json{{"n", 2}}));  // stored time renewed too
}

TEST(CatalogCache, EmptiedWholeAtFortyEntries) {
  CatalogCache cache;
  auto t0 = CatalogCache::Clock::now();
  for (int i = 0; i < 40; ++i) cache.store("k" + std::to_string(i), json{{"n", i}}, t0);
  EXPECT_EQ(cache.size(), 40u);
  // Even a replacement of a stored key empties a full map first.
  cache.store("k39", json{{"n", 99}}, t0);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.lookup("k0", false, t0));
  EXPECT_EQ(cache.lookup("k39", false, t0), (json{{"n", 99}}));
}

TEST(CatalogCache, EmptiedWholeAtItsByteBound) {
  CatalogCache cache;
  auto t0 = CatalogCache::Clock::now();
  const size_t half = CatalogCache::kMaxBytes / 2;
  json first = event_of_size(half, 1), second = event_of_size(half, 2);
  ASSERT_EQ(text_size(first), half);
  cache.store("a", first, t0);
  cache.store("b", second, t0);  // exactly at the bound: kept
  EXPECT_EQ(cache.size(), 2u);
  cache.store("c", json{{"n", 1}}, t0);  // one byte over: emptied first
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.lookup("c", false, t0));

  // An event larger than the bound alone is still stored, into the emptied map.
  cache.store("big", event_of_size(CatalogCache::kMaxBytes + 10), t0);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.lookup("big", false, t0));
}
