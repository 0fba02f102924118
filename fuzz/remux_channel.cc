// The bridge's side of an input channel against any replies: the worker's answers (counts, sizes and
// bytes) are the input, and the demuxer's calls (reads of any size, seeks of any kind, size requests)
// are chosen from it too. Every answer must reach the demuxer as a count within what it asked for or
// as an error, and the cursor must never pass the signed 64-bit range or fall below 0.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "fuzz_check.h"
#include "input_channel.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

namespace {

// What the demuxer asks for, read from the end of the input.
void drive(FuzzedDataProvider& fdp, remux::InputCursor& cursor) {
  std::vector<uint8_t> buffer(70000);
  static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END, AVSEEK_SIZE, SEEK_SET | AVSEEK_FORCE,
                                SEEK_END | AVSEEK_FORCE, AVSEEK_SIZE | AVSEEK_FORCE, 7};
  for (int step = 0; step < 64 && fdp.remaining_bytes() > 0; ++step) {
    const int64_t before = cursor.position;
    if (fdp.ConsumeBool()) {
      const int size = fdp.ConsumeIntegralInRange(-1, 70000);
      const int n = remux::rd(&cursor, buffer.data(), size);
      if (n >= 0) {
        FUZZ_CHECK(n > 0 && n <= size && static_cast<uint32_t>(n) <= vel::kMaxInputRead);
        // A worker that answers a read the bridge should not have asked for (one running past the
        // top of the range) leaves the cursor at the top rather than wrapping.
        int64_t after;
        if (__builtin_add_overflow(before, n, &after)) after = INT64_MAX;
        FUZZ_CHECK(cursor.position == after);
      } else {
        FUZZ_CHECK(cursor.position == before);
      }
    } else {
      const int whence = fdp.PickValueInArray(kWhence);
      const int64_t offset = fdp.ConsumeBool() ? fdp.ConsumeIntegral<int64_t>()
                                               : fdp.ConsumeIntegralInRange<int64_t>(-100000, 100000);
      const int64_t target = remux::sk(&cursor, offset, whence);
      if (!(whence & AVSEEK_SIZE)) {
        if (target >= 0) {
          FUZZ_CHECK(cursor.position == target);
        } else {
          FUZZ_CHECK(cursor.position == before);
        }
      }
    }
    FUZZ_CHECK(cursor.position >= 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  // The worker's replies, as one byte stream from the front of the input (at most what one socket
  // buffer holds, so they can all be written before the bridge reads).
  const std::vector<uint8_t> replies =
      fdp.ConsumeBytes<uint8_t>(fdp.ConsumeIntegralInRange<size_t>(0, std::min<size_t>(fdp.remaining_bytes(), 100000)));
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int one_mib = 1 << 20;
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &one_mib, sizeof one_mib);
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &one_mib, sizeof one_mib);
  if (!replies.empty()) {
    FUZZ_CHECK(::send(sv[1], replies.data(), replies.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(replies.size()));
  }
  ::shutdown(sv[1], SHUT_WR);  // the worker has nothing more to say

  remux::InputCursor cursor{sv[0], 0, -1};
  drive(fdp, cursor);
  ::close(sv[0]);
  ::close(sv[1]);
  return 0;
}
