/*
 * Feeds FFmpeg's custom I/O from one remote resource by opening bounded ranges one after another.
 * chunk_read keeps a request open across calls, moves position by the bytes it got and opens the
 * next range once position reaches chunk_end. chunk_seek only moves position and drops a request
 * that no longer matches it. Both change the same ChunkReader without a lock, so calls on one
 * reader must not overlap, and chunk_free comes after the last of them.
 */
#include "chunk_reader.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <thread>

#include "log.h"

namespace tube {
namespace {

bool interrupted(const AVIOInterruptCB* cb) { return cb && cb->callback && cb->callback(cb->opaque); }

class FfmpegRequest : public RangeRequest {
 public:
  explicit FfmpegRequest(AVIOContext* io) : io_(io) {}
  ~FfmpegRequest() override { avio_closep(&io_); }
  int read(uint8_t* buf, int len) override { return avio_read_partial(io_, buf, len); }
  int64_t size() override { return avio_size(io_); }

 private:
  AVIOContext* io_;
};

class FfmpegTransport : public RangeTransport {
 public:
  int open(const std::string& url, AVDictionary** opts, const AVIOInterruptCB* interrupt,
           std::unique_ptr<RangeRequest>* out) override {
    AVIOContext* io = nullptr;
    // avio_open2 consumes the entries it recognises and leaves the rest in opts, so the caller
    // passes a dictionary made for this one open.
    int r = avio_open2(&io, url.c_str(), AVIO_FLAG_READ, interrupt, opts);
    if (r < 0) return r;
    out->reset(new FfmpegRequest(io));
    return 0;
  }
};

}  // namespace

RangeTransport& ffmpeg_transport() {
  static FfmpegTransport transport;
  return transport;
}

// Asks before each step and once more after the last, so a stop during the final step still gives
// false. 120 ms runs as 50, 50 and 20; with ms at 0 only the interrupt is asked.
bool interruptible_sleep(int ms, const AVIOInterruptCB* interrupt) {
  while (ms > 0) {
    if (interrupted(interrupt)) return false;
    int step = std::min(ms, 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(step));
    ms -= step;
  }
  return !interrupted(interrupt);
}

ChunkReader* chunk_new(const char* url, int64_t size, const AVDictionary* options,
                       const AVIOInterruptCB* interrupt, RangeTransport& transport) {
  auto* r = new ChunkReader;
  r->url = url ? url : "";
  av_dict_copy(&r->options, options, 0);
  r->size = size > 0 ? size : 0;
  // interrupt and transport are kept as pointers, so both must outlive the reader.
  r->interrupt = interrupt;
  r->transport = &transport;
  return r;
}

void chunk_free(ChunkReader* reader) {
  if (!reader) return;
  reader->request.reset();
  av_dict_free(&reader->options);
  delete reader;
}

int chunk_read(void* opaque, uint8_t* buf, int len) {
  auto* r = static_cast<ChunkReader*>(opaque);
  for (int attempt = 1; attempt <= kChunkAttempts; attempt++) {
    if (r->size > 0 && r->position >= r->size) return AVERROR_EOF;
    if (interrupted(r->interrupt)) return AVERROR_EXIT;
    if (r->request && r->chunk_end <= r->position) r->request.reset();
    if (!r->request) {
      // A position near the top of the range (a seek in a damaged file) must not overflow.
      if (__builtin_add_overflow(r->position, kChunkBytes, &r->chunk_end)) r->chunk_end = INT64_MAX;
      if (r->size > 0) r->chunk_end = std::min(r->chunk_end, r->size);
      AVDictionary* opts = nullptr;
      av_dict_copy(&opts, r->options, 0);
      char num[32];
      std::snprintf(num, sizeof num, "%lld", static_cast<long long>(r->position));
      av_dict_set(&opts, "offset", num, 0);
      // The end is exclusive, so the next range starts at the same number: 0-10485760, then
      // 10485760-20971520.
      std::snprintf(num, sizeof num, "%lld", static_cast<long long>(r->chunk_end));
      av_dict_set(&opts, "end_offset", num, 0);
      int e = r->transport->open(r->url, &opts, r->interrupt, &r->request);
      av_dict_free(&opts);
      if (e < 0) {
        r->request.reset();
        if (e == AVERROR_EXIT) return e;
        Tube_log("http open failed at %lld: %s", static_cast<long long>(r->position), av_error_text(e).c_str());
        if (!r->sleep(attempt * 400, r->interrupt)) return AVERROR_EXIT;
        continue;
      }
      if (r->size == 0) {
        int64_t s = r->request->size();
        if (s > 0) {
          r->size = s;
          r->chunk_end = std::min(r->chunk_end, s);
        }
      }
    }
    // When the size learnt just now lies before position, room is negative: position 5000 with
    // size 1000 gives -4000, so want is 0, nothing is read, and the next attempt returns end of
    // file at the top.
    int64_t room = r->chunk_end - r->position;
    int want = static_cast<int>(std::min<int64_t>(len, std::max<int64_t>(room, 0)));
    int n = want > 0 ? r->request->read(buf, want) : 0;
    if (n > 0) {
      r->position += n;
      return n;
    }
    r->request.reset();
    if (n == AVERROR_EXIT) return n;
    // A reply that ends early is reopened at position without a pause, but it still uses up an
    // attempt, so a source with nothing more to give ends the loop.
    if (n == 0 || n == AVERROR_EOF) continue;
    Tube_log("http read error at %lld: %s", static_cast<long long>(r->position), av_error_text(n).c_str());
    if (!r->sleep(attempt * 300, r->interrupt)) return AVERROR_EXIT;
  }
  return AVERROR(EIO);
}

int64_t chunk_seek(void* opaque, int64_t offset, int whence) {
  auto* r = static_cast<ChunkReader*>(opaque);
  if (whence & AVSEEK_SIZE) return r->size > 0 ? r->size : -1;
  whence &= ~AVSEEK_FORCE;
  int64_t target;
  switch (whence) {
    case SEEK_SET:
      target = offset;
      break;
    case SEEK_CUR:
      if (__builtin_add_overflow(r->position, offset, &target)) return -1;
      break;
    case SEEK_END:
      if (r->size <= 0 || __builtin_add_overflow(r->size, offset, &target)) return -1;
      break;
    default:
      return -1;
  }
  if (target < 0) return -1;
  if (target != r->position) r->request.reset();
  r->position = target;
  return target;
}

}  // namespace tube
