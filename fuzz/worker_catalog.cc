// Replies of the music catalog's search.
#include "fuzz_check.h"
#include "lookup/catalog.h"
#include "utf8.h"

// Parses the input as one reply and, unless the parser reports an error, checks the entry limit
// and each item's catalog mark, id and text encoding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<mvw::video> items;
  if (mvw::parseMusicCatalog(fuzz_text(data, size), items)) return 0;
  FUZZ_CHECK(items.size() <= mvw::kMaxSearchEntries);
  for (const mvw::video& v : items) {
    FUZZ_CHECK(v.CatalogMV);
    FUZZ_CHECK(mvw::validVideoID(v.ID));
    FUZZ_CHECK(vel::is_valid_utf8(v.Title) && vel::is_valid_utf8(v.Channel));
  }
  return 0;
}
