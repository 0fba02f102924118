// Request heads that a player (or anything else on this machine) sends to the loopback relays and
// the split-stream feed. The relay copies the "Range" value into its upstream request, so no value
// that reaches a handler may carry a line break or a NUL.
#include "fuzz_check.h"
#include "session/loopback_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > mvw::LoopbackServer::kMaxHeadBytes) return 0;  // the server reads no more
  mvw::ServerRequest request;
  if (!mvw::parseRequestHead(fuzz_text(data, size), request)) return 0;
  FUZZ_CHECK(!request.method.empty() && !request.target.empty());
  for (const auto& [name, value] : request.headers) {
    FUZZ_CHECK(!name.empty());
    for (char c : name + value) FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0');
  }
  request.header("range");
  return 0;
}
