// The results cache of the catalog commands: complete "results" events by request, for 120 s.
//
// A repeated page within that time costs no yt-dlp run; only its "request_id" changes. The cache is
// bounded by 40 entries and 2 MiB of event text and, like the other caches of the product, is emptied
// whole when an insertion would pass a bound, never pruned entry by entry. Entries age out only when a
// later request looks in; there is no timer.
//
// One lock guards the map. It is held only for a look-up or a store, never across a yt-dlp run, so an
// aborted request can never leave it held.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace vel::soundcloud {

using json = nlohmann::json;

struct CatalogCache {
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds kMaxAge{120};
  static constexpr size_t kMaxEntries = 40;
  static constexpr uint64_t kMaxBytes = 2097152;

  // Drops every entry when `refresh` is set, else the entries stored `kMaxAge` ago or earlier; then
  // gives a copy of the event stored under `key`, if any.
  std::optional<json> lookup(const std::string& key, bool refresh, Clock::time_point now);

  // Stores `event` under `key` (replacing an entry of the same key), emptying the map first when it
  // holds `kMaxEntries` or when the stored text plus this event's would pass `kMaxBytes`. An event
  // larger than the bound alone is still stored, into the emptied map.
  void store(const std::string& key, json event, Clock::time_point now);

  size_t size();

 private:
  struct Entry {
    Clock::time_point stored;
    json event;
    uint64_t text_bytes;  // length of the event's compact JSON text
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace vel::soundcloud
