// The bookmarks file as it may be found on the card (damaged, edited by hand, written by another
// version), read, then changed by a "favorite" and read again: whatever was kept must survive the
// round trip, in order, beside the new bookmark.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "catalog/catalog_query.h"
#include "catalog/track_item.h"
#include "extras/bookmarks.h"
#include "fuzz_check.h"

using namespace vel::soundcloud;

namespace {

// Each run rewrites one bookmarks file in this private folder, loads it, applies a "favorite" and
// compares a second load with the first. The folder is made once at start-up and shared by all
// runs, so no run may rely on what the last one left.
std::string folder;

void remove_folder() {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // mkdtemp writes the final name over the X's in place, so folder is copied from pattern only
  // after the call.
  std::string pattern = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/vel-fuzz-XXXXXX");
  FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
  folder = pattern;
  std::atexit(remove_folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = folder + "/bookmarks.json";
  {
    // O_TRUNC drops the previous run's bookmarks, so a result depends on the current input alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, data, size) == static_cast<ssize_t>(size));
    ::close(fd);
  }
  const std::vector<json> loaded = load_bookmarks_from(path);
  FUZZ_CHECK(loaded.size() <= kMaxBookmarks);
  for (const json& b : loaded) {
    FUZZ_CHECK(b.is_object() && b.contains("uri") && b["uri"].is_string());
    FUZZ_CHECK(is_track_uri(b["uri"].get<std::string>()));
  }
  CatalogRequest page;
  page.kind = "saved_tracks";
  for (uint64_t offset : {0, 20, 480}) {
    page.offset = offset;
    saved_tracks_event(page, loaded).dump();
  }

  const std::string uri = "soundcloud:tracks:123";
  const json command = {{"cmd", "favorite"}, {"uri", uri}, {"saved", true}, {"title", "t"}, {"artist", "a"}};
  const Result<FavoriteState> outcome = apply_favorite(path, command, true);
  if (!outcome.ok()) {
    // A full list is the one refusal accepted; any other reason fails the run.
    FUZZ_CHECK(outcome.reason() == "bookmarks_full");
    return 0;
  }
  FUZZ_CHECK(outcome->saved);
  std::vector<json> expected;
  // A track already bookmarked moves to the end: with A, 123, B loaded, expected is A, B and the
  // file must then hold A, B, 123.
  for (const json& b : loaded) {
    if (b["uri"] != uri) expected.push_back(b);
  }
  const std::vector<json> after = load_bookmarks_from(path);
  FUZZ_CHECK(after.size() == expected.size() + 1);
  for (size_t i = 0; i < expected.size(); ++i) FUZZ_CHECK(after[i] == expected[i]);
  FUZZ_CHECK(after.back()["uri"] == uri);
  return 0;
}
