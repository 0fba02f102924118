// MP4 files as the bridge and the engine read them: through guarded_input (the box guard in direct
// mode) into FFmpeg's MP4 demuxer, every packet read, then a seek, which may go through a fragment
// index, and the packets after it. The engine has no allocation cap of its own (it lives in the
// host's process), so the guard alone stands between a file and the demuxer's allocations here; the
// run's memory limits (fuzz/run) report a file that gets past it as a finding.
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "guarded_input.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace {

// The file behind the guard, seekable, as the engine's file input and the bridge's channel are.
struct Memory {
  const uint8_t* data;
  int64_t size;
  int64_t position = 0;
};

int memory_read(void* opaque, uint8_t* buf, int size) {
  auto* m = static_cast<Memory*>(opaque);
  if (m->position >= m->size) return AVERROR_EOF;
  const int n = static_cast<int>(std::min<int64_t>(size, m->size - m->position));
  std::memcpy(buf, m->data + m->position, static_cast<size_t>(n));
  m->position += n;
  return n;
}

int64_t memory_seek(void* opaque, int64_t offset, int whence) {
  auto* m = static_cast<Memory*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return m->size;
  const int64_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? m->position
                       : whence == SEEK_END ? m->size
                                            : -1;
  if (base < 0 || offset < -base || offset > INT64_MAX - base) return AVERROR(EINVAL);
  m->position = base + offset;
  return m->position;
}

constexpr int kMaxPackets = 4000;

void read_packets(AVFormatContext* format, AVPacket* packet) {
  for (int i = 0; i < kMaxPackets && av_read_frame(format, packet) >= 0; ++i)
    av_packet_unref(packet);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Memory file{data, static_cast<int64_t>(size)};
  constexpr int kBuffer = 32768;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kBuffer));
  FUZZ_CHECK(buffer != nullptr);
  AVIOContext* inner =
      avio_alloc_context(buffer, kBuffer, 0, &file, memory_read, nullptr, memory_seek);
  FUZZ_CHECK(inner != nullptr);
  inner->seekable = AVIO_SEEKABLE_NORMAL;
  AVIOContext* guarded = vel::open_guarded_input(inner, false);
  FUZZ_CHECK(guarded != nullptr);
  AVFormatContext* format = avformat_alloc_context();
  FUZZ_CHECK(format != nullptr);
  AVPacket* packet = av_packet_alloc();
  FUZZ_CHECK(packet != nullptr);
  if (vel::open_guarded_demuxer(&format, guarded, nullptr, av_find_input_format("mov")) >= 0) {
    read_packets(format, packet);
    // A seek to a time chosen by the file's last byte; in a fragmented file it goes through the
    // fragment index, to wherever that points.
    const int64_t target = size > 0 ? int64_t{data[size - 1]} * AV_TIME_BASE / 16 : 0;
    if (avformat_seek_file(format, -1, INT64_MIN, target, INT64_MAX, 0) >= 0)
      read_packets(format, packet);
    avformat_close_input(&format);
  }
  av_packet_free(&packet);
  vel::close_guarded_input(&guarded);
  av_freep(&inner->buffer);
  avio_context_free(&inner);
  return 0;
}
