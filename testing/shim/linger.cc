// Test helper preloaded after the shim into short-lived tools (aplay, arecord): holds the exiting
// process for VEL_TEST_LINGER_MS (default 700) so the shim's control thread, which rewrites the
// status file every 200 ms, gets to publish what the tool did before the process is gone.
#include <unistd.h>

#include <cstdlib>

__attribute__((destructor)) static void linger() {
  const char* v = std::getenv("VEL_TEST_LINGER_MS");
  long ms = v != nullptr ? std::strtol(v, nullptr, 10) : 700;
  if (ms > 0 && ms < 10000) usleep(static_cast<useconds_t>(ms * 1000));
}
