// The video site's player data of one video, through the selection and the format choice.
#include "fuzz_check.h"
#include "lookup/youtube.h"
#include "utf8.h"
#include "worker_choice_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mvw::PlayerReply reply;
  if (!mvw::readPlayerReply(fuzz_text(data, size), reply)) return 0;
  mvw::selection s;
  if (mvw::playerSelection(reply, s)) return 0;
  FUZZ_CHECK(vel::is_valid_utf8(s.Title) && vel::is_valid_utf8(s.Author));
  for (const mvw::format& f : s.Formats) FUZZ_CHECK(mvw::validRemote(f.URL));
  check_choices(s);
  return 0;
}
