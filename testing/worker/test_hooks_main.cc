// mv-worker with two test-only hooks, built only as a test program (never installed):
//   {"cmd":"test_diagnostics","card":T,"volume":N,"quality":B}  starts T threads that each send N
//       "diagnostic" events of about B bytes at once, to show that event lines never interleave;
//   "card_id":"test-delay" with "card":MS on a "search" or "prepare" holds its lookup task for MS
//       milliseconds before it does its work (the wait ignores cancellation, so an outdated task
//       really finishes late);
//   "card_id":"test-extractor" on a "search" or "prepare" first runs the program named by "source" as
//       a bounded yt-dlp run under a context that never ends, as a lookup thread that has not yet seen
//       its cancellation would: only the worker's end steps can kill it.
#include <string>
#include <thread>

#include "protocol/program.h"
#include "resolve/extractor.h"

int main(int argc, char** argv) {
  return mvw::runWorker(argc, argv, [](mvw::worker& w) {
    w.testCommand = [](mvw::worker& self, const mvw::command& c) {
      if (c.Cmd != "test_diagnostics") return false;
      for (int64_t t = 0; t < c.Card; ++t) {
        std::thread([&self, t, count = c.Volume, bytes = c.Quality] {
          for (int64_t i = 0; i < count; ++i) {
            std::string text = "burst " + std::to_string(t) + " " + std::to_string(i) + " ";
            const size_t size = static_cast<size_t>(bytes > 0 ? bytes : 0);
            if (text.size() < size) text.append(size - text.size(), static_cast<char>('a' + t % 26));
            self.diagnostic(text);
          }
        }).detach();
      }
      return true;
    };
    w.testLookupStart = [](const vel::ContextPtr&, const mvw::command& c) {
      if (c.CardID == "test-delay" && c.Card > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.Card));
      if (c.CardID == "test-extractor") {
        std::string out;
        (void)mvw::runBounded(vel::Context::background(), c.Source, {}, mvw::kMetadataLimit, out);
      }
    };
  });
}
