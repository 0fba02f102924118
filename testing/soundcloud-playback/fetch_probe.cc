// A test tool: one media fetch through the service's media client, result as one JSON line.
//   sc-fetch-probe URL LIMIT [OFFSET LENGTH] [--cancel-after-ms N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "loop/service_config.h"
#include "media/media_client.h"

using namespace vel::soundcloud;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s URL LIMIT [OFFSET LENGTH] [--cancel-after-ms N]\n", argv[0]);
    return 2;
  }
  std::optional<ByteRange> range;
  long cancel_ms = -1;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cancel-after-ms") == 0 && i + 1 < argc) {
      cancel_ms = std::atol(argv[++i]);
    } else if (i + 1 < argc) {
      range = ByteRange{std::strtoull(argv[i], nullptr, 10), std::strtoull(argv[i + 1], nullptr, 10)};
      ++i;
    }
  }
  // The service's own configuration: the extra CA file as the service would read it.
  auto built = build_media_client(config_from_environment().extra_ca_file);
  if (!built.ok()) {
    std::printf("{\"reason\":\"%s\",\"status\":0,\"size\":0,\"ms\":0}\n", built.reason().c_str());
    return 0;
  }
  auto url = parse_url(argv[1]);
  if (!url) {
    std::printf("{\"reason\":\"unparsed\",\"status\":0,\"size\":0,\"ms\":0}\n");
    return 0;
  }
  auto ctx = vel::Context::with_cancel(vel::Context::background());
  std::thread canceller;
  if (cancel_ms >= 0)
    canceller = std::thread([ctx, cancel_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(cancel_ms));
      ctx->cancel();
    });
  auto start = std::chrono::steady_clock::now();
  auto r = fetch_media_blocking(**built, *url, range, std::strtoull(argv[2], nullptr, 10), ctx);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (canceller.joinable()) canceller.join();
  // A failure has no status or body of its own.
  std::printf("{\"reason\":\"%s\",\"status\":%ld,\"size\":%zu,\"ms\":%lld}\n", r.reason().c_str(),
              r.ok() ? r->status : 0L, r.ok() ? r->body.size() : size_t{0}, static_cast<long long>(ms));
  return 0;
}
