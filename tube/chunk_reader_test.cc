/*
 * Checks the chunked reader against an in-process server, without a network and without real
 * pauses. The Reader fixture builds a reader on FakeServer and swaps its sleep for record_sleep; a
 * test then scripts failures through the server's fields, calls chunk_read and chunk_seek, and
 * compares the bytes, the ranges in opened and the pauses in sleeps. make has to run before r is
 * used, while server fields may also change between reads, since requests look them up through
 * srv.
 */
#include "chunk_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tube {
namespace {

// A file of `size` bytes (byte i = i mod 251) served by ranges, with scripted failures.
struct FakeServer : RangeTransport {
  int64_t size = 0;
  bool report_size = true;
  std::vector<std::string> opened;  // "offset-end_offset"
  int fail_opens = 0;
  int fail_reads = 0;   // reads that return an error
  int64_t cut_after = -1;  // each request ends early after this many bytes

  struct Request : RangeRequest {
    FakeServer* srv;
    int64_t pos, end, served = 0;
    int read(uint8_t* buf, int len) override {
      if (srv->fail_reads > 0) {
        srv->fail_reads--;
        return AVERROR(ECONNRESET);
      }
      // served starts at 0 in every request, so the cut applies to each one anew: with cut_after
      // 3000 and 5000 bytes, the first gives 3000 and then end of file, the second the other 2000.
      if (srv->cut_after >= 0 && served >= srv->cut_after) return AVERROR_EOF;
      int64_t left = std::min(end, srv->size) - pos;
      if (left <= 0) return AVERROR_EOF;
      if (srv->cut_after >= 0) left = std::min(left, srv->cut_after - served);
      int n = static_cast<int>(std::min<int64_t>(left, len));
      for (int i = 0; i < n; i++) buf[i] = static_cast<uint8_t>((pos + i) % 251);
      pos += n;
      served += n;
      return n;
    }
    int64_t size() override { return srv->report_size ? srv->size : -1; }
  };

  int open(const std::string& url, AVDictionary** opts, const AVIOInterruptCB*,
           std::unique_ptr<RangeRequest>* out) override {
    const char* off = av_dict_get(*opts, "offset", nullptr, 0)->value;
    const char* end = av_dict_get(*opts, "end_offset", nullptr, 0)->value;
    // Shows that the reader's own options travel with the range; a test that gets as far as open
    // must therefore set user_agent.
    EXPECT_STREQ(av_dict_get(*opts, "user_agent", nullptr, 0)->value, "ua");
    // Recorded before the scripted failure, so refused opens count in opened too.
    opened.push_back(std::string(off) + "-" + end);
    if (fail_opens > 0) {
      fail_opens--;
      return AVERROR(ECONNREFUSED);
    }
    auto r = std::make_unique<Request>();
    r->srv = this;
    r->pos = std::stoll(off);
    r->end = std::stoll(end);
    *out = std::move(r);
    return 0;
  }
};

// Global because SleepFn is a plain function pointer and cannot carry state; make clears what an
// earlier test left.
std::vector<int> sleeps;
bool record_sleep(int ms, const AVIOInterruptCB*) {
  sleeps.push_back(ms);
  return true;
}


struct Reader : ::testing::Test {
  FakeServer srv;
  ChunkReader* r = nullptr;
  AVDictionary* opts = nullptr;
  void make(int64_t size_hint) {
    av_dict_set(&opts, "user_agent", "ua", 0);
    r = chunk_new("http://x/v", size_hint, opts, nullptr, srv);
    r->sleep = record_sleep;
    sleeps.clear();
  }
  void TearDown() override {
    chunk_free(r);
    av_dict_free(&opts);
  }
  // Reads everything; checks the bytes.
  int64_t drain() {
    std::vector<uint8_t> buf(65536);
    int64_t total = 0;
    for (;;) {
      int n = chunk_read(r, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) {
        EXPECT_EQ(n, AVERROR_EOF);
        return total;
      }
      for (int i = 0; i < n; i++) {
        // chunk_read has already advanced position by n, so byte i of the buffer sits at position
        // - n + i in the file.
        if (buf[i] != (r->position - n + i) % 251) {
          ADD_FAILURE() << "byte at " << r->position - n + i;
          return total;
        }
      }
      total += n;
    }
  }
};

TEST_F(Reader, RangesOfTenMiBAndSizeLearntFromFirstReply) {
  // 20971525 bytes make two full ranges and one of 5. The first range is asked for before the size
  // is known, the last is cut to it.
  srv.size = 2 * kChunkBytes + 5;
  make(0);
  EXPECT_EQ(drain(), srv.size);
  EXPECT_EQ(srv.opened, (std::vector<std::string>{"0-10485760", "10485760-20971520", "20971520-20971525"}));
  // At the size: end of file without another request.
  uint8_t b[16];
  EXPECT_EQ(chunk_read(r, b, 16), AVERROR_EOF);
  EXPECT_EQ(srv.opened.size(), 3u);
  EXPECT_EQ(chunk_seek(r, 0, AVSEEK_SIZE), srv.size);
}

TEST_F(Reader, UnknownSizeEndsWhenTheServerHasNoMore) {
  srv.size = 1000;
  srv.report_size = false;
  make(0);
  EXPECT_EQ(chunk_seek(r, 0, AVSEEK_SIZE), -1);
  uint8_t b[4096];
  EXPECT_EQ(chunk_read(r, b, sizeof b), 1000);
  // Every further attempt gets nothing: four tries, then an I/O error.
  EXPECT_EQ(chunk_read(r, b, sizeof b), AVERROR(EIO));
}

TEST_F(Reader, RetriesWithGrowingPausesThenIoError) {
  srv.size = 100;
  make(100);
  srv.fail_opens = 3;
  uint8_t b[100];
  EXPECT_EQ(chunk_read(r, b, 100), 100);
  EXPECT_EQ(sleeps, (std::vector<int>{400, 800, 1200}));
  // Moving from 100 back to 0 also drops the open request, so the next read has to open and meets
  // the scripted failures.
  chunk_seek(r, 0, SEEK_SET);
  sleeps.clear();
  srv.fail_opens = 4;
  EXPECT_EQ(chunk_read(r, b, 100), AVERROR(EIO));
  EXPECT_EQ(sleeps, (std::vector<int>{400, 800, 1200, 1600}));
  // Read errors pause 300 ms per attempt and reopen at the position reached.
  sleeps.clear();
  srv.fail_reads = 2;
  EXPECT_EQ(chunk_read(r, b, 100), 100);
  EXPECT_EQ(sleeps, (std::vector<int>{300, 600}));
}

TEST_F(Reader, ShortReplyReopensAtThePositionAtOnce) {
  srv.size = 5000;
  srv.cut_after = 3000;
  make(0);
  EXPECT_EQ(drain(), 5000);
  EXPECT_EQ(srv.opened, (std::vector<std::string>{"0-10485760", "3000-5000"}));
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(Reader, SeekKeepsTheRequestOnlyAtTheCurrentPosition) {
  srv.size = 50000;
  make(0);
  uint8_t b[1000];
  ASSERT_EQ(chunk_read(r, b, 1000), 1000);
  EXPECT_EQ(chunk_seek(r, 0, SEEK_CUR), 1000);
  ASSERT_EQ(chunk_read(r, b, 1000), 1000);
  EXPECT_EQ(srv.opened.size(), 1u);
  EXPECT_EQ(chunk_seek(r, 2500, SEEK_SET), 2500);  // inside the chunk, but not the position
  ASSERT_EQ(chunk_read(r, b, 1000), 1000);
  EXPECT_EQ(srv.opened.back(), "2500-50000");
  EXPECT_EQ(chunk_seek(r, -100, SEEK_END), 49900);
  EXPECT_EQ(chunk_seek(r, -1, SEEK_SET), -1);
  EXPECT_EQ(chunk_seek(r, 0, 42), -1);
  EXPECT_EQ(chunk_seek(r, INT64_MAX, SEEK_END), -1);  // overflow is no position
  // Far past the end: end of file without a request, even at the top of the range.
  size_t before = srv.opened.size();
  EXPECT_EQ(chunk_seek(r, INT64_MAX - 5, SEEK_SET), INT64_MAX - 5);
  EXPECT_EQ(chunk_read(r, b, 1000), AVERROR_EOF);
  EXPECT_EQ(srv.opened.size(), before);
  EXPECT_EQ(chunk_seek(r, 0, SEEK_SET | AVSEEK_FORCE), 0);
}

int stop_now(void*) { return 1; }

TEST_F(Reader, UnknownSizeAtTheTopOfTheRangeDoesNotOverflow) {
  srv.size = 100;
  srv.report_size = false;
  make(0);
  ASSERT_EQ(chunk_seek(r, INT64_MAX - 5, SEEK_SET), INT64_MAX - 5);
  uint8_t b[16];
  // INT64_MAX - 5 plus 10485760 overflows, so the end is held at INT64_MAX. The fake has no bytes
  // there, and all four attempts come back empty.
  EXPECT_EQ(chunk_read(r, b, 16), AVERROR(EIO));
  EXPECT_EQ(srv.opened.front(), std::to_string(INT64_MAX - 5) + "-" + std::to_string(INT64_MAX));
}

TEST(ChunkReaderSleep, PauseWakesWhenTheSessionStops) {
  AVIOInterruptCB cb{stop_now, nullptr};
  auto t0 = std::chrono::steady_clock::now();
  // The interrupt is asked before the first step, so the 1200 ms pause ends without sleeping.
  EXPECT_FALSE(interruptible_sleep(1200, &cb));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  FakeServer srv;
  srv.size = 10;
  // With size 0 the end-of-file check cannot fire first, so the result comes from the interrupt.
  // No open is reached, which is why null options will do here.
  ChunkReader* r = chunk_new("u", 0, nullptr, &cb, srv);
  uint8_t b[10];
  EXPECT_EQ(chunk_read(r, b, 10), AVERROR_EXIT);
  EXPECT_TRUE(srv.opened.empty());
  chunk_free(r);
}

}  // namespace
}  // namespace tube
