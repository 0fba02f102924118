// Benchmark helper: reads a video search reply the way the worker does (the check and the identity in
// one reading, then the entries) and, as the peer, parses the same bytes into a tree, which is what a
// reader that builds a tree pays at the least. Prints one JSON line: the reply's size, and for each
// the median time of a few rounds and the peak heap, the reply itself included. The heap is counted by
// replacing the global allocation functions.
//
// Usage: worker-search-bench [REPLY_BYTES]   (default 5 MiB)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lookup/heap_count.h"
#include "lookup/json_fields.h"
#include "lookup/search.h"
#include "lookup/search_fixture.h"
#include "lookup/youtube.h"

namespace {

struct Figures {
  double ms = 0;
  size_t peakBytes = 0;
};

// Median time of `rounds` runs of `f`, and the largest heap any run reached beyond `base`.
template <typename F>
Figures measure(int rounds, size_t base, F f) {
  std::vector<double> times;
  size_t most = 0;
  for (int i = 0; i < rounds; ++i) {
    const size_t before = heapcount::start();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    most = std::max(most, heapcount::peak.load() - before);
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], base + most};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5 * 1024 * 1024;
  const std::string reply = mvw::fixture::searchReply(bytes);
  size_t entries = 0;
  bool ok = true;
  const Figures ours = measure(5, reply.size(), [&] {
    bool wellFormed = false;
    const mvw::CapturedIdentity identity = mvw::parseIdentity(reply, &wellFormed);
    std::vector<mvw::video> found;
    ok = wellFormed && identity.visitor && !mvw::parseSearch(reply, found);
    entries = found.size();
  });
  const Figures tree = measure(5, reply.size(), [&] {
    mvw::ojson doc;
    ok = ok && mvw::parseJson(reply, doc);
  });
  std::printf("{\"reply_bytes\":%zu,\"entries\":%zu,\"ok\":%s,\"ours_ms\":%.2f,\"ours_peak_bytes\":%zu,"
              "\"tree_ms\":%.2f,\"tree_peak_bytes\":%zu}\n",
              reply.size(), entries, ok ? "true" : "false", ours.ms, ours.peakBytes, tree.ms, tree.peakBytes);
  return ok ? 0 : 1;
}
