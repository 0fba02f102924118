/*
 * Keeps events in a map by key under one mutex, which each method locks for itself; expiry and
 * emptying happen inside lookup and store. A hit is returned as a copy, usable after the lock is
 * released.
 */
#include "catalog/catalog_cache.h"

#include "loop/events.h"

namespace vel::soundcloud {

std::optional<json> CatalogCache::lookup(const std::string& key, bool refresh, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (refresh) {
    entries_.clear();
  } else {
    std::erase_if(entries_, [&](const auto& item) { return now - item.second.stored >= kMaxAge; });
  }
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.event;
}

void CatalogCache::store(const std::string& key, json event, Clock::time_point now) {
  // Serialised before the lock is taken, so a large event does not hold up other callers.
  std::string text;
  append_json(text, event);
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t stored_bytes = 0;
  // An entry about to be replaced is counted too, so renewing a key near the byte bound can empty
  // the map.
  for (const auto& item : entries_) stored_bytes += item.second.text_bytes;
  if (entries_.size() >= kMaxEntries || stored_bytes + text.size() > kMaxBytes) entries_.clear();
  entries_.insert_or_assign(key, Entry{now, std::move(event), text.size()});
}

size_t CatalogCache::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace vel::soundcloud
