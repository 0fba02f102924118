/*
 * Decides whether the streams picked for playback really deliver MP4 data. `playable` asks
 * `choose` for a candidate, runs the supplied probe on its streams in parallel, and on failure
 * strikes their URLs from the selection before choosing again. `probe` is the network check: it
 * judges the response header first and reads body bytes only when that passes.
 */
#include "resolve/probe.h"

#include <set>
#include <thread>

#include "resolve/ascii.h"
#include "resolve/clean_headers.h"

namespace mvw {
namespace {

constexpr auto kProbeLimit = std::chrono::seconds(3);
// One byte more than the range asks for; it also bounds the read when a server ignores the range
// and sends the whole file.
constexpr size_t kProbeBytes = 4097;
constexpr int kPasses = 3;

}  // namespace

bool mp4BoxStart(std::string_view b) {
  if (b.size() < 12) return false;
  uint32_t size = (static_cast<uint32_t>(static_cast<unsigned char>(b[0])) << 24) |
                  (static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 16) |
                  (static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 8) |
                  static_cast<uint32_t>(static_cast<unsigned char>(b[3]));
  // A box header takes 8 bytes, so sizes 2 to 7 are impossible, while 0 means "to the end of the
  // file" and 1 announces a 64-bit size.
  if (size >= 2 && size < 8) return false;
  std::string_view type = b.substr(4, 4);
  return type == "ftyp" || type == "styp" || type == "moov" || type == "free" || type == "wide";
}

Error probe(HttpClient& client, const vel::ContextPtr& parent, const format& f) {
  auto ctx = vel::Context::with_timeout(parent, kProbeLimit);
  HttpRequest req;
  req.url = f.URL;
  for (const auto& [name, value] : cleanHeaders(f.Headers)) req.headers.emplace_back(name, value);
  req.headers.emplace_back("Range", "bytes=0-4095");
  std::unique_ptr<HttpResponse> resp;
  if (Error err = client.send(ctx, req, resp)) {
    ctx->cancel();
    return err;
  }
  Error result;
  std::string contentType = asciiLower(resp->header("Content-Type"));
  std::string bytes;
  if (resp->status != 200 && resp->status != 206) {
    result = Error("Stream HTTP " + std::to_string(resp->status));
  } else if (resp->status == 206 && resp->header("Content-Range").rfind("bytes 0-", 0) != 0) {
    result = Error("Stream returned the wrong byte range");
  } else if (contentType.find("mpegurl") != std::string::npos || contentType.find("dash+xml") != std::string::npos) {
    result = Error("Playlist manifest is not a direct MP4 stream");
  } else if (Error err = resp->readUpTo(bytes, kProbeBytes)) {
    result = err;
  } else if (mp4BoxStart(bytes)) {
    result = Error();
  } else if (asciiTrim(bytes).rfind("#EXTM3U", 0) == 0) {
    result = Error("HLS playlist was returned instead of MP4 bytes");
  } else {
    result = Error("Source returned invalid MP4 bytes");
  }
  resp.reset();  // closes the transfer before the child context goes
  ctx->cancel();
  return result;
}

std::string safeID(std::string_view text) {
  if (text.size() > 32) return "unknown";
  for (char c : text) {
    // Explicit ranges keep the test independent of the locale. One odd character replaces the
    // whole text, so no space or line break can enter the diagnostic line.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return "unknown";
  }
  return std::string(text);
}

Error playable(const vel::ContextPtr& ctx, int64_t quality, selection& s, const ProbeFn& probeFn,
               const DiagnosticFn& diagnostic, choice& out) {
  std::set<std::string> failed;
  Error last;
  for (int pass = 0; pass < kPasses; ++pass) {
    choice c;
    // The choice's own error is returned only if no check has failed yet.
    if (Error err = choose(quality, s, c)) return last ? last : err;
    // These pointers refer into `c`, so the threads must be joined before `c` is moved or the pass
    // ends.
    std::vector<const format*> streams{&c.Video};
    if (c.DASH) streams.push_back(&c.Audio);
    std::vector<Error> results(streams.size());
    std::vector<std::thread> tasks;
    for (size_t i = 0; i < streams.size(); ++i) {
      // `i` is captured by value because the loop changes it. Each thread writes its own slot, so
      // no lock is needed here, but `probeFn` must bear concurrent calls.
      tasks.emplace_back([&, i] { results[i] = probeFn(ctx, *streams[i]); });
    }
    for (auto& t : tasks) t.join();
    bool anyFailed = false;
    for (size_t i = 0; i < streams.size(); ++i) {
      if (!results[i]) continue;
      anyFailed = true;
      failed.insert(streams[i]->URL);
      diagnostic("MP4 verification failed: " + safeError(results[i]));
      last = results[i];
    }
    if (!anyFailed) {
      diagnostic("MP4 verified: video_itag=" + safeID(c.Video.ID) + " protocol=" + safeID(c.Video.Protocol) +
                 " height=" + std::to_string(c.Height) + " split=" + (c.DASH ? "true" : "false"));
      out = std::move(c);
      return Error();
    }
    // Removal goes by URL, so every format sharing a failed URL goes at once.
    std::erase_if(s.Formats, [&](const format& f) { return failed.count(f.URL) > 0; });
    if (failed.count(s.URL) > 0) s.URL.clear();
    // Tested only after a failed pass: a cancelled or expired context then replaces the check's
    // error, and no new pass starts.
    if (ctx->done()) return Error::fromContext(ctx->end());
  }
  return last;
}

}  // namespace mvw
