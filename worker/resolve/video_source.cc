/*
 * Reduces the accepted spellings of a video link to one 11-character id. `youtubeID` picks a
 * candidate by prefix or host, and whatever it picks must pass `validVideoID` before it is
 * returned. An empty string means no video, which `sourceKey` turns back into the unchanged
 * source.
 */
#include "resolve/video_source.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "lookup/sites.h"
#include "resolve/ascii.h"
#include "resolve/url.h"

namespace mvw {
namespace {

bool validVideoID(std::string_view id) {
  if (id.size() != 11) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

template <typename List>
bool contains(const List& list, std::string_view host) {
  return std::find(std::begin(list), std::end(list), host) != std::end(list);
}

}  // namespace

std::string youtubeID(const std::string& s) {
  constexpr std::string_view kPrefix = "youtube:";
  if (s.starts_with(kPrefix)) {
    const std::string_view rest = std::string_view(s).substr(kPrefix.size());
    return validVideoID(rest) ? std::string(rest) : "";
  }
  const auto u = parseUrl(s);
  if (!u || u->scheme != "https") return "";
  // `hostname` drops the port but keeps the letter case, and the host lists are compared exactly.
  const std::string host = asciiLower(u->hostname());
  std::string candidate;
  if (contains(kShortLinkHosts, host)) {
    candidate = trimSlashes(u->path);
  } else if (contains(kVideoSiteHosts, host)) {
    candidate = u->queryFirst("v");
    // Only an empty `v` falls through to the path; a malformed one stays the candidate and fails
    // at the end.
    if (candidate.empty()) {
      const std::string_view path = trimSlashes(u->path);
      std::vector<std::string_view> parts;
      size_t start = 0;
      // The views in `parts` point into `u->path`. "shorts/ID/extra" gives three parts and so no
      // id.
      for (;;) {
        const size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
      }
      if (parts.size() == 2 && (parts[0] == "shorts" || parts[0] == "embed")) candidate = parts[1];
    }
  } else {
    return "";
  }
  return validVideoID(candidate) ? candidate : "";
}

std::string sourceKey(const std::string& source) {
  const std::string id = youtubeID(source);
  return id.empty() ? source : "youtube:" + id;
}

}  // namespace mvw
