#include "guarded_input.h"

#include <new>

#include "mp4_box_guard.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace vel {
namespace {

constexpr int kBufferBytes = 32768;

struct GuardedInput {
  AVIOContext* inner = nullptr;
  bool owns_inner = false;
  AVIOContext* outer = nullptr;
  bool after_seek = false;  // the demuxer sought since the last read
  bool past_end = false;    // the demuxer sought beyond the end: its reads find the end
  Mp4BoxGuard guard;
};

int guarded_read(void* opaque, uint8_t* buf, int size) {
  auto* in = static_cast<GuardedInput*>(opaque);
  if (in->guard.refused()) return AVERROR_INVALIDDATA;
  // With `direct`, a read of the whole buffer is the buffer's refill (the demuxer reads fields);
  // any other size goes straight into the demuxer's memory (a packet, or a block of a box).
  const bool fill = size == in->outer->buffer_size;
  if (in->past_end) return AVERROR_EOF;
  const int64_t position = avio_tell(in->inner);
  const int got = avio_read_partial(in->inner, buf, size);
  if (got <= 0) return got == 0 ? AVERROR_EOF : got;
  const auto kind = !in->after_seek ? Mp4BoxGuard::ReadKind::unknown
                    : fill          ? Mp4BoxGuard::ReadKind::fill
                                    : Mp4BoxGuard::ReadKind::direct;
  const bool passed = in->guard.pass(position, buf, static_cast<size_t>(got), kind, in->after_seek);
  in->after_seek = false;
  return passed ? got : AVERROR_INVALIDDATA;
}

// A seek forward past the end succeeds, as it does on a file, and the reads after it find the end.
// The reader below may answer it with the end instead (it reads forward to short targets): the
// demuxer ignores a failed skip and reads on from where it was, taking the skipped box's contents for
// the boxes after it, where the guard's tree, which follows the sizes, is not.
int64_t guarded_seek(void* opaque, int64_t offset, int whence) {
  auto* in = static_cast<GuardedInput*>(opaque);
  if (whence & AVSEEK_SIZE) return avio_size(in->inner);
  whence &= ~AVSEEK_FORCE;
  const int64_t from = avio_tell(in->inner);
  int64_t at = avio_seek(in->inner, offset, whence);
  if (at == AVERROR_EOF && (whence == SEEK_SET || whence == SEEK_CUR)) {
    const int64_t target = whence == SEEK_SET          ? offset
                           : offset > INT64_MAX - from ? -1
                                                       : from + offset;
    if (target > from) {
      in->past_end = true;
      at = target;
    }
  } else if (at >= 0) {
    in->past_end = false;
  }
  if (at >= 0) in->after_seek = true;
  return at;
}

}  // namespace

AVIOContext* open_guarded_input(AVIOContext* inner, bool owns_inner) {
  auto* in = new (std::nothrow) GuardedInput;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferBytes));
  if (in == nullptr || buffer == nullptr) {
    delete in;
    av_free(buffer);
    return nullptr;
  }
  in->inner = inner;
  in->owns_inner = owns_inner;
  in->outer = avio_alloc_context(buffer, kBufferBytes, 0, in, guarded_read, nullptr, guarded_seek);
  if (in->outer == nullptr) {
    delete in;
    av_free(buffer);
    return nullptr;
  }
  in->outer->seekable = inner->seekable;
  in->outer->direct = 1;
  return in->outer;
}

void close_guarded_input(AVIOContext** outer) {
  if (*outer == nullptr) return;
  auto* in = static_cast<GuardedInput*>((*outer)->opaque);
  av_freep(&(*outer)->buffer);
  avio_context_free(outer);
  if (in->owns_inner) avio_closep(&in->inner);
  delete in;
}

const char* guarded_input_refusal(const AVIOContext* outer) {
  const auto* in = static_cast<const GuardedInput*>(outer->opaque);
  return in->guard.refused() ? in->guard.reason() : nullptr;
}

int open_guarded_demuxer(AVFormatContext** fmt, AVIOContext* guarded, const char* url,
                         const AVInputFormat* format) {
  (*fmt)->pb = guarded;
  (*fmt)->flags |= AVFMT_FLAG_CUSTOM_IO;
  (*fmt)->max_streams = kMaxSourceStreams;
  const int opened = avformat_open_input(fmt, url, format, nullptr);
  if (opened < 0 || guarded_input_refusal(guarded) == nullptr) return opened;
  avformat_close_input(fmt);
  return AVERROR_INVALIDDATA;
}

}  // namespace vel
