// The chunked HTTP reader behind the custom I/O of separate video and audio URLs. It asks for the
// stream in ranges of 10 MiB (the worker's relays and the upstream servers behind them serve ranges
// far better than one endless reply), learns the size from the first reply when it is not given,
// and retries failed requests and reads up to four attempts with growing pauses. Pauses wake early
// when the session aborts or a seek arrives, so a close never waits for a retry to run out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace tube {

constexpr int64_t kChunkBytes = 10 * 1024 * 1024;
constexpr int kChunkAttempts = 4;

// One ranged request. The real one is FFmpeg's HTTP input; tests give a fake.
class RangeRequest {
 public:
  virtual ~RangeRequest() = default;
  // Reads at most len bytes: a count, 0, AVERROR_EOF or another FFmpeg error.
  virtual int read(uint8_t* buf, int len) = 0;
  // The full size the reply reported, or <= 0 when unknown.
  virtual int64_t size() = 0;
};

class RangeTransport {
 public:
  virtual ~RangeTransport() = default;
  // Opens url with the options plus "offset" and "end_offset" (already added to opts).
  virtual int open(const std::string& url, AVDictionary** opts, const AVIOInterruptCB* interrupt,
                   std::unique_ptr<RangeRequest>* out) = 0;
};

// FFmpeg's own network input.
RangeTransport& ffmpeg_transport();

// Sleeps ms milliseconds in steps of at most 50 ms; returns false early when interrupt asks to stop.
using SleepFn = bool (*)(int ms, const AVIOInterruptCB* interrupt);
bool interruptible_sleep(int ms, const AVIOInterruptCB* interrupt);

struct ChunkReader {
  std::string url;
  AVDictionary* options = nullptr;  // owned copy of the network options
  int64_t position = 0;
  int64_t size = 0;  // 0 until learnt
  int64_t chunk_end = 0;
  std::unique_ptr<RangeRequest> request;  // the open request, or none
  const AVIOInterruptCB* interrupt = nullptr;
  RangeTransport* transport = nullptr;
  SleepFn sleep = interruptible_sleep;
};

// Makes a reader (size <= 0: unknown). Copies url and options.
ChunkReader* chunk_new(const char* url, int64_t size, const AVDictionary* options,
                       const AVIOInterruptCB* interrupt, RangeTransport& transport);
// Custom I/O callbacks (opaque: the ChunkReader).
int chunk_read(void* opaque, uint8_t* buf, int len);
int64_t chunk_seek(void* opaque, int64_t offset, int whence);
// Closes the request and frees the reader.
void chunk_free(ChunkReader* reader);

}  // namespace tube
