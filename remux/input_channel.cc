#include "input_channel.h"

#include <algorithm>
#include <cerrno>

#include "fd_io.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

namespace remux {

int64_t rpc(InputCursor* cursor, uint32_t length, uint8_t* buf) {
  uint8_t request[vel::kInputRequestBytes];
  vel::encode_input_request(vel::InputRequest{cursor->position, length}, request);
  uint8_t reply[vel::kInputReplyBytes];
  // send: a worker that has gone makes the request fail, never SIGPIPE.
  if (!vel::send_all(cursor->descriptor, request, sizeof request) ||
      !vel::read_exact(cursor->descriptor, reply, sizeof reply)) {
    return AVERROR(EIO);
  }
  const int64_t value = vel::decode_input_reply(reply);
  if (length == 0) return value;
  if (value < 0 || value > static_cast<int64_t>(length)) return AVERROR(EIO);
  if (value == 0) return AVERROR_EOF;
  if (!vel::read_exact(cursor->descriptor, buf, static_cast<size_t>(value))) return AVERROR(EIO);
  // The position stays below 2^63: a read moves it by at most 65,536 and a seek refuses overflow;
  // the saturation only keeps a hostile worker from reaching undefined behaviour.
  if (__builtin_add_overflow(cursor->position, value, &cursor->position)) {
    cursor->position = INT64_MAX;
  }
  return value;
}

int rd(void* opaque, uint8_t* buf, int size) {
  if (size <= 0) return AVERROR(EINVAL);
  const uint32_t length = std::min(static_cast<uint32_t>(size), vel::kMaxInputRead);
  return static_cast<int>(rpc(static_cast<InputCursor*>(opaque), length, buf));
}

namespace {

int64_t cursor_size(InputCursor* cursor) {
  if (cursor->size >= 0) return cursor->size;
  // Kept even when negative, so that the next size request asks the worker again.
  cursor->size = rpc(cursor, 0, nullptr);
  return cursor->size;
}

}  // namespace

int64_t sk(void* opaque, int64_t offset, int whence) {
  auto* cursor = static_cast<InputCursor*>(opaque);
  if (whence & AVSEEK_SIZE) return cursor_size(cursor);
  whence &= ~AVSEEK_FORCE;
  int64_t base;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = cursor->position; break;
    case SEEK_END: base = cursor_size(cursor); break;
    default: return AVERROR(EINVAL);
  }
  if (base < 0) return AVERROR(EINVAL);
  int64_t target;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return AVERROR(EINVAL);
  cursor->position = target;
  return target;
}

}  // namespace remux
