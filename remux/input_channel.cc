#include "input_channel.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

namespace remux {

void EncodeInputRequest(const InputRequest& request, uint8_t out[kInputRequestBytes]) {
  const uint64_t p = static_cast<uint64_t>(request.position);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(p >> (8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(request.length >> (8 * i));
}

int64_t DecodeInputReply(const uint8_t in[kInputReplyBytes]) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
  return static_cast<int64_t>(v);
}

namespace {

ssize_t SendSome(int fd, const uint8_t* p, size_t n) {
  ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
  if (r < 0 && errno == ENOTSOCK) r = write(fd, p, n);  // a pipe stands in for the socket
  return r;
}

ssize_t MoveSome(int fd, uint8_t* p, size_t n, Transfer direction) {
  switch (direction) {
    case Transfer::kRead: return read(fd, p, n);
    case Transfer::kSend: return SendSome(fd, p, n);
    case Transfer::kWrite: return write(fd, p, n);
  }
  return -1;
}

}  // namespace

int all(int fd, void* buf, size_t n, Transfer direction) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    const ssize_t r = MoveSome(fd, p, n, direction);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 0;
}

int64_t rpc(InputCursor* cursor, uint32_t length, uint8_t* buf) {
  uint8_t request[kInputRequestBytes];
  EncodeInputRequest(InputRequest{cursor->position, length}, request);
  uint8_t reply[kInputReplyBytes];
  if (all(cursor->descriptor, request, sizeof request, Transfer::kSend) != 0 ||
      all(cursor->descriptor, reply, sizeof reply, Transfer::kRead) != 0) {
    return AVERROR(EIO);
  }
  const int64_t value = DecodeInputReply(reply);
  if (length == 0) return value;
  if (value < 0 || value > static_cast<int64_t>(length)) return AVERROR(EIO);
  if (value == 0) return AVERROR_EOF;
  if (all(cursor->descriptor, buf, static_cast<size_t>(value), Transfer::kRead) != 0) {
    return AVERROR(EIO);
  }
  // The position stays below 2^63: a read moves it by at most 65,536 and a seek refuses overflow;
  // the saturation only keeps a hostile worker from reaching undefined behaviour.
  if (__builtin_add_overflow(cursor->position, value, &cursor->position)) {
    cursor->position = INT64_MAX;
  }
  return value;
}

int rd(void* opaque, uint8_t* buf, int size) {
  if (size <= 0) return AVERROR(EINVAL);
  const uint32_t length = static_cast<uint32_t>(size < kMaxReadLength ? size : kMaxReadLength);
  return static_cast<int>(rpc(static_cast<InputCursor*>(opaque), length, buf));
}

namespace {

int64_t CursorSize(InputCursor* cursor) {
  if (cursor->size >= 0) return cursor->size;
  // Kept even when negative, so that the next size request asks the worker again.
  cursor->size = rpc(cursor, 0, nullptr);
  return cursor->size;
}

}  // namespace

int64_t sk(void* opaque, int64_t offset, int whence) {
  auto* cursor = static_cast<InputCursor*>(opaque);
  if (whence & AVSEEK_SIZE) return CursorSize(cursor);
  whence &= ~AVSEEK_FORCE;
  int64_t base;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = cursor->position; break;
    case SEEK_END: base = CursorSize(cursor); break;
    default: return AVERROR(EINVAL);
  }
  if (base < 0) return AVERROR(EINVAL);
  int64_t target;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return AVERROR(EINVAL);
  cursor->position = target;
  return target;
}

}  // namespace remux
