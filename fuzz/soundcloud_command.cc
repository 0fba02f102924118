// The service's command lines from the host, through the checks that turn a command into work: the
// catalog request and the extractor address handed to yt-dlp, the playback command and the bookmark
// a "favorite" would store.
#include "catalog/catalog_query.h"
#include "catalog/url.h"
#include "extras/bookmarks.h"
#include "fuzz_check.h"
#include "loop/command_line.h"
#include "playback/playback_session.h"

using namespace vel::soundcloud;

namespace {

// yt-dlp's argument: the plug-in's own scheme, never anything it could take for an option, and an
// address that reads back as itself.
void check_extractor_url(const Result<std::string>& target) {
  if (!target.ok()) return;
  FUZZ_CHECK(target->rfind("velsoundcloud:", 0) == 0);
  const auto url = parse_url(*target);
  FUZZ_CHECK(url && url->scheme == "velsoundcloud" && url->href() == *target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= kMaxCommandLine) return 0;  // refused as too large before parsing
  const auto command = parse_command(fuzz_text(data, size));
  if (!command) return 0;
  if (const auto id = stream_id_of(*command)) FUZZ_CHECK(*id != 0);

  const std::string cmd = command_name(*command);
  const Result<CatalogRequest> read = read_catalog_request(*command);
  // The loop hands only these words to the catalog task, which asks the plug-in for all but the last.
  const bool catalog = cmd == "search" || cmd == "resolve" || cmd == "search_playlists" ||
                       cmd == "playlist_tracks" || cmd == "saved_tracks";
  if (catalog && read.ok()) {
    const CatalogRequest& r = *read;
    FUZZ_CHECK(r.offset < kMaxOffset && r.limit >= 1 && r.limit <= kMaxLimit);
    r.cache_key();
    if (cmd != "saved_tracks") check_extractor_url(extractor_url(r.kind, r.query, r.id, r.offset, r.limit));
  }
  if (cmd == "play" || cmd == "seek") {
    if (const auto play = read_playback_command(*command)) {
      FUZZ_CHECK(play->stream_id != 0);
      check_extractor_url(extractor_url("play", "", play->uri, 0, 20));
    }
  }
  bookmark_from_command(*command, "soundcloud:tracks:1").dump();
  return 0;
}
