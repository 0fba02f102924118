/*
 * Builds cache keys, looks up and stores choices in a map the caller owns, and computes how long a
 * stream URL may be reused. The lookup compares the Expires stored in a choice with the caller's
 * now.
 */
#include "resolve/choice.h"

#include "resolve/ascii.h"
#include "resolve/url.h"

namespace mvw {

std::string choiceCacheKey(const std::string& key, int64_t quality) {
  return key + "/" + std::to_string(quality);
}

const choice* cachedChoice(const ChoiceCache& cache, const std::string& key, WallClock::time_point now) {
  const auto it = cache.find(key);
  // Expiry is exclusive: an entry whose Expires equals now is refused, though it stays in the map.
  // The returned pointer aims into the map, so a storeChoice that clears it leaves the pointer
  // dangling.
  if (it == cache.end() || !(it->second.Expires > now)) return nullptr;
  return &it->second;
}

void storeChoice(ChoiceCache& cache, const std::string& key, const choice& c) {
  if (cache.size() >= kChoiceCacheLimit) cache.clear();
  cache[key] = c;
}

WallClock::time_point expiry(const std::string& url, WallClock::time_point now) {
  const auto fallback = now + std::chrono::seconds(240);
  const auto u = parseUrl(url);
  if (!u) return fallback;
  int64_t n = 0;
  if (!parseInt64(u->queryFirst("expire"), n)) return fallback;
  // Seconds past the epoch, minus a margin of 90 s, held inside what a time point can represent.
  using std::chrono::seconds;
  const int64_t maxSeconds = std::chrono::duration_cast<seconds>(WallClock::duration::max()).count() - 1;
  const int64_t minSeconds = std::chrono::duration_cast<seconds>(WallClock::duration::min()).count() + 1;
  // Testing before subtracting keeps n - 90 from overflowing near the int64_t minimum; 1700000100
  // becomes 1700000010.
  int64_t at = n < minSeconds + 90 ? minSeconds : n - 90;
  if (at > maxSeconds) at = maxSeconds;
  const auto candidate = WallClock::time_point(seconds(at));
  return candidate < fallback ? candidate : fallback;
}

}  // namespace mvw
