// yt-dlp's single-JSON dump of one video, through the format choice.
#include "fuzz_check.h"
#include "worker_choice_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mvw::selection s;
  if (!mvw::readSelection(fuzz_text(data, size), s)) return 0;
  check_choices(s);
  return 0;
}
