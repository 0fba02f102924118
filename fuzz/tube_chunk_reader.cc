// The engine's chunked HTTP reader against a hostile server: whether each ranged request opens, the
// size it reports, how its body arrives and where it fails, and the demuxer's reads and seeks all come
// from the input. The body bytes are honest (fuzz_check.h), so every byte handed to the demuxer must
// be the byte at the reader's position; and no call may wait.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "chunk_reader.h"
#include "fuzz_check.h"

namespace {

// Plays one ranged response for the reader under test, which reaches it through
// ScriptedServer::open. Server, requests and the main loop draw from one shared
// FuzzedDataProvider, so the order of calls decides which input bytes each gets. Once the input
// runs out, every draw yields its lowest choice: reads return 0 and opens are refused, so no body
// goes on endlessly.
class ScriptedRequest : public tube::RangeRequest {
 public:
  ScriptedRequest(FuzzedDataProvider& fdp, uint64_t offset) : fdp_(fdp), offset_(offset) {
    static const int64_t kSizes[] = {-1, 0, 1, 1000, 10 * 1024 * 1024, INT64_MAX};
    size_ = fdp_.ConsumeBool() ? fdp_.PickValueInArray(kSizes) : fdp_.ConsumeIntegral<int64_t>();
  }
  int read(uint8_t* buf, int len) override {
    static const int kFailures[] = {0, AVERROR_EOF, AVERROR(ECONNRESET), AVERROR_EXIT, AVERROR(EIO)};
    // The length test comes first because a range of 1 to len with len below 1 would abort the
    // provider. Otherwise one value in six makes the read fail.
    if (len <= 0 || fdp_.ConsumeIntegralInRange(0, 5) == 0) return fdp_.PickValueInArray(kFailures);
    const int n = fdp_.ConsumeIntegralInRange(1, len);
    fill_honest(buf, static_cast<size_t>(n), offset_);
    offset_ += static_cast<uint64_t>(n);
    return n;
  }
  int64_t size() override { return size_; }

 private:
  FuzzedDataProvider& fdp_;
  uint64_t offset_;
  int64_t size_;
};

class ScriptedServer : public tube::RangeTransport {
 public:
  explicit ScriptedServer(FuzzedDataProvider& fdp) : fdp_(fdp) {}
  int open(const std::string&, AVDictionary** opts, const AVIOInterruptCB*,
           std::unique_ptr<tube::RangeRequest>* out) override {
    // The requested range arrives as text in FFmpeg's option dictionary, so both entries must be
    // present before their values are parsed.
    const AVDictionaryEntry* offset = av_dict_get(*opts, "offset", nullptr, 0);
    const AVDictionaryEntry* end = av_dict_get(*opts, "end_offset", nullptr, 0);
    FUZZ_CHECK(offset != nullptr && end != nullptr);
    const long long from = std::strtoll(offset->value, nullptr, 10);
    const long long to = std::strtoll(end->value, nullptr, 10);
    FUZZ_CHECK(from >= 0 && to >= from);  // a range is never asked for backwards
    static const int kFailures[] = {AVERROR(ECONNREFUSED), AVERROR_EXIT, AVERROR(EIO), AVERROR_HTTP_NOT_FOUND};
    if (fdp_.ConsumeIntegralInRange(0, 4) == 0) return fdp_.PickValueInArray(kFailures);
    *out = std::make_unique<ScriptedRequest>(fdp_, static_cast<uint64_t>(from));
    return 0;
  }

 private:
  FuzzedDataProvider& fdp_;
};

// Replaces the reader's sleep and reports success at once, so retries cost no time; it has to be
// set before the first read.
bool no_sleep(int, const AVIOInterruptCB*) { return true; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  ScriptedServer server(fdp);
  const int64_t size_hint = fdp.ConsumeBool() ? 0 : fdp.ConsumeIntegral<int64_t>();
  tube::ChunkReader* reader = tube::chunk_new("http://127.0.0.1:1/v", size_hint, nullptr, nullptr, server);
  reader->sleep = no_sleep;
  std::vector<uint8_t> buffer(65536);
  static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END, AVSEEK_SIZE, SEEK_SET | AVSEEK_FORCE, 7};
  // The step limit bounds a run even when the steps use up little input.
  for (int step = 0; step < 64 && fdp.remaining_bytes() > 0; ++step) {
    const int64_t before = reader->position;
    if (fdp.ConsumeIntegralInRange(0, 2) != 0) {
      // The upper bound equals the size of buffer, so no read can overrun it.
      const int len = fdp.ConsumeIntegralInRange(1, fdp.ConsumeBool() ? 65536 : 512);
      const int n = tube::chunk_read(reader, buffer.data(), len);
      if (n > 0) {
        FUZZ_CHECK(n <= len && reader->position == before + n);
        // The bytes are checked against the position before the read: from 1000, a read of 300
        // must give bytes 1000 to 1299 and leave the position at 1300.
        FUZZ_CHECK(is_honest(buffer.data(), static_cast<size_t>(n), static_cast<uint64_t>(before)));
      } else {
        FUZZ_CHECK(reader->position == before);
      }
    } else {
      const int64_t offset = fdp.ConsumeBool() ? fdp.ConsumeIntegral<int64_t>()
                                               : fdp.ConsumeIntegralInRange<int64_t>(-100000, 30000000);
      const int64_t target = tube::chunk_seek(reader, offset, fdp.PickValueInArray(kWhence));
      FUZZ_CHECK(reader->position >= 0);
      // AVSEEK_SIZE asks for a size and moves nothing, so the result is compared with the position
      // only if the reader moved.
      if (target >= 0 && reader->position != before) FUZZ_CHECK(reader->position == target);
    }
  }
  // A request still held by the reader refers to fdp, so the reader is freed while fdp is alive.
  tube::chunk_free(reader);
  return 0;
}
