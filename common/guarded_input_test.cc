/*
 * Runs the guarded input over a file held in memory and checks what a demuxer would meet:
 * unchanged bytes, working seeks, a skip past the end, and a refusal by the guard. Each test opens
 * the guarded context over a MemoryFile without handing over ownership, so it closes the guarded
 * context first and the MemoryFile frees its own context afterwards.
 */
#include "guarded_input.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace vel {
namespace {

// A file in memory behind an ordinary buffered context, as FFmpeg's file input is.
struct MemoryFile {
  std::string bytes;
  int64_t position = 0;
  AVIOContext* io = nullptr;

  explicit MemoryFile(std::string data) : bytes(std::move(data)) {
    // The context keeps `this` for its callbacks, so the object must stay at the address where it
    // was built.
    io = avio_alloc_context(static_cast<uint8_t*>(av_malloc(4096)), 4096, 0, this, read, nullptr,
                            seek);
    io->seekable = AVIO_SEEKABLE_NORMAL;
  }
  ~MemoryFile() {
    // avio_context_free does not free the buffer, so it goes first, and through the context,
    // because FFmpeg may have replaced the one allocated above.
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
  static int read(void* opaque, uint8_t* buf, int size) {
    auto* f = static_cast<MemoryFile*>(opaque);
    const auto left = static_cast<int64_t>(f->bytes.size()) - f->position;
    // Negative when a seek has gone beyond the end, which seek below permits.
    if (left <= 0) return AVERROR_EOF;
    const int n = static_cast<int>(std::min<int64_t>(size, left));
    std::memcpy(buf, f->bytes.data() + f->position, static_cast<size_t>(n));
    f->position += n;
    return n;
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* f = static_cast<MemoryFile*>(opaque);
    if (whence & AVSEEK_SIZE) return static_cast<int64_t>(f->bytes.size());
    // avio_seek turns a relative seek into an absolute one before it calls back, so SEEK_SET is
    // enough here.
    if ((whence & ~AVSEEK_FORCE) != SEEK_SET || offset < 0) return AVERROR(EINVAL);
    f->position = offset;
    return offset;
  }
};

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

TEST(GuardedInput, PassesBytesUnchangedAndSeeksTheReaderBelow) {
  std::string data;
  // The pattern repeats every 256 bytes. Offset 50000 is 80 past a multiple of 256, so a seek that
  // wrongly stayed at the start would show different bytes.
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 7);
  MemoryFile file(data);
  AVIOContext* io = open_guarded_input(file.io, false);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(avio_size(io), 100000);
  std::vector<uint8_t> got(100000);
  ASSERT_EQ(avio_read(io, got.data(), 100000), 100000);
  EXPECT_EQ(std::memcmp(got.data(), data.data(), data.size()), 0);
  ASSERT_EQ(avio_seek(io, 50000, SEEK_SET), 50000);
  ASSERT_EQ(avio_read(io, got.data(), 10), 10);
  EXPECT_EQ(std::memcmp(got.data(), data.data() + 50000, 10), 0);
  EXPECT_EQ(guarded_input_refusal(io), nullptr);
  close_guarded_input(&io);
  EXPECT_EQ(io, nullptr);
}

TEST(GuardedInput, ASkipPastTheEndSucceedsAndFindsTheEnd) {
  // The reader below answers a short skip past its end with the end: the demuxer must not be left
  // reading on from where it was, as if the skipped bytes were the next boxes.
  MemoryFile file(std::string(1000, 'x'));
  AVIOContext* io = open_guarded_input(file.io, false);
  ASSERT_NE(io, nullptr);
  uint8_t b[16];
  ASSERT_EQ(avio_read(io, b, 16), 16);
  // 16 bytes read plus 5000 skipped gives 5016, although the file ends at 1000.
  EXPECT_EQ(avio_skip(io, 5000), 5016);
  EXPECT_EQ(avio_rb32(io), 0u);
  EXPECT_TRUE(avio_feof(io));
  // A seek back inside the file reads again.
  ASSERT_EQ(avio_seek(io, 990, SEEK_SET), 990);
  // Only bytes 990 to 999 remain, so 10 of the 16 arrive.
  EXPECT_EQ(avio_read(io, b, 16), 10);
  close_guarded_input(&io);
}

TEST(GuardedInput, ARefusedSourceFailsItsReads) {
  // A 16-byte box: size, type, four zero bytes, then a sample count of 50,000,000, which the guard
  // refuses. The moof around it declares 8 + 16 = 24 bytes.
  const std::string trun = be32(16) + "trun" + be32(0) + be32(50000000);
  MemoryFile file(be32(8 + static_cast<uint32_t>(trun.size())) + "moof" + trun);
  AVIOContext* io = open_guarded_input(file.io, false);
  ASSERT_NE(io, nullptr);
  uint8_t b[64];
  // Nothing passed before the refusal, so the result is an error and not a short count.
  EXPECT_LT(avio_read(io, b, 64), 0);
  EXPECT_EQ(io->error, AVERROR_INVALIDDATA);
  ASSERT_NE(guarded_input_refusal(io), nullptr);
  EXPECT_STRNE(guarded_input_refusal(io), "");
  close_guarded_input(&io);
}

}  // namespace
}  // namespace vel
