// Replies of the video site's search: the API's JSON and the results page (HTML with embedded JSON).
#include "fuzz_check.h"
#include "lookup/search.h"
#include "protocol/event.h"
#include "utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<mvw::video> items;
  if (mvw::parseSearch(fuzz_text(data, size), items)) return 0;
  FUZZ_CHECK(items.size() <= mvw::kMaxSearchEntries);
  for (const mvw::video& v : items) {
    FUZZ_CHECK(mvw::validVideoID(v.ID));
    FUZZ_CHECK(!v.Title.empty() && vel::is_valid_utf8(v.Title) && vel::is_valid_utf8(v.Channel));
    FUZZ_CHECK(v.ChannelID.empty() || mvw::validChannelID(v.ChannelID));
  }
  // What the host receives of them.
  const std::string line = mvw::encodeEvent({{"items", mvw::videoList(items)}});
  FUZZ_CHECK(vel::is_valid_utf8(line) && line.find('\n') == line.size() - 1);
  return 0;
}
