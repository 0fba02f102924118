// Branches whose modules are not part of this build yet. Each function here is the whole seam: the
// module that provides the real behaviour replaces its function and removes it from this file.
//
// Until then every branch answers the way the worker answers when the facility is missing: a search
// fails as an unavailable search, a YouTube source or a page link fails as a missing yt-dlp, and a
// prepared video cannot be played on the stock player.
#include "worker.h"

namespace mvw {

std::string primaryArtist(const std::string& artist) { return artist; }
std::string songTitle(const std::string& title) { return title; }

Error worker::search(const vel::ContextPtr&, const std::string&, Value&) {
  return Error("YouTube search response unavailable");
}

// No search results are cached yet.
void worker::forgetSearch(const std::string&) {}

Error worker::autoResolve(const vel::ContextPtr&, const command&, choice&) {
  return Error::lookup("search_unavailable", "YouTube search unavailable");
}

}  // namespace mvw
