// The visitor identity and client version taken from any reply of the video site. Both go back out
// as request header values, so only printable ASCII of bounded length may ever be kept.
#include "fuzz_check.h"
#include "lookup/youtube.h"

namespace {

bool header_safe(const std::string& v, size_t max) {
  if (v.empty() || v.size() > max) return false;
  for (unsigned char c : v) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const mvw::CapturedIdentity id = mvw::parseIdentity(fuzz_text(data, size));
  if (id.visitor) FUZZ_CHECK(header_safe(*id.visitor, 511));
  if (id.webVersion) FUZZ_CHECK(header_safe(*id.webVersion, 47));
  return 0;
}
