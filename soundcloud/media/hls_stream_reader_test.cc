/*
 * Runs the reader against an in-memory origin whose bodies spell out the requested paths, so the
 * joined text shows which segments and init maps were fetched and in what order. The fake sits
 * below fetch_segment(), which means the real init map logic is exercised as well. The fixture
 * owns the origin, the current flag and the shared error, and each reader refers to them from its
 * fetch threads or callbacks, so a reader must be gone before the fixture is.
 */
#include "media/hls_stream_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

namespace vel::soundcloud {
namespace {

Url url(const std::string& name) { return *parse_url("https://cf.sndcdn.com/" + name); }

MediaSegment segment(const std::string& name, std::optional<std::string> init = std::nullopt) {
  MediaSegment s;
  s.url = url(name);
  s.duration = 2;
  if (init) s.init_map = InitMap{url(*init), std::nullopt};
  return s;
}

// Serves "<name>" as the bytes of the file's name, fails names in `failing`, counts fetches.
struct FakeOrigin {
  std::map<std::string, std::string> failing;
  // Atomic because it is raised on fetch threads and read by the test.
  std::atomic<int> fetches{0};
  bool block = false;

  HlsStreamReader::SegmentFetcher fetcher() {
    MediaFetch fetch = [this](const Url& u, const std::optional<ByteRange>&, size_t limit, const ContextPtr& ctx) {
      ++fetches;
      if (block) {
        ctx->wait();
        return HttpResult(Failure{"cancelled"});
      }
      std::string path = u.path_string();
      if (failing.count(path)) return HttpResult(Failure{failing[path]});
      std::string body = path.size() == 2 ? "[" + path + "]" : path;  // init maps are "/i", "/a", "/b"
      // This map needs no lock: the reader joins one fetch before starting the next, and the test
      // looks here after the stream has ended.
      limits[path] = limit;
      return HttpResult(HttpReply{200, body});
    };
    return [fetch](const MediaSegment& seg, const std::optional<InitMap>& previous, const ContextPtr& ctx) {
      return fetch_segment(fetch, seg, previous, ctx);
    };
  }
  std::map<std::string, size_t> limits;
};

// The default chunk of 3 is smaller than some bodies, so a segment can take several reads. A
// failure is appended as its error text in angle brackets.
std::string read_all(HlsStreamReader& reader, size_t chunk = 3) {
  std::string out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    long n = reader.read(buf.data(), buf.size());
    if (n <= 0) return n < 0 ? out + "<" + reader.error() + ">" : out;
    out.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
  }
}

struct ReaderTest : ::testing::Test {
  std::shared_ptr<SharedFetchError> error = std::make_shared<SharedFetchError>();
  std::atomic<bool> current{true};
  std::unique_ptr<HlsStreamReader> make(std::vector<MediaSegment> segs, size_t start = 0) {
    return std::make_unique<HlsStreamReader>(std::move(segs), start, origin.fetcher(), [this] { return current.load(); },
                                             error);
  }
  FakeOrigin origin;
};

TEST_F(ReaderTest, InitMapOnceInFrontOfTheFirstSegmentRead) {
  std::vector<MediaSegment> segs = {segment("s0", "i"), segment("s1", "i"), segment("s2", "i")};
  auto reader = make(segs);
  EXPECT_EQ(read_all(*reader), "[/i]/s0/s1/s2");
  EXPECT_EQ(origin.limits["/i"], kInitMapLimit);
  EXPECT_EQ(origin.limits["/s0"], kSegmentLimit);
  EXPECT_EQ(reader->position(), std::string("[/i]/s0/s1/s2").size());
  uint8_t b;
  EXPECT_EQ(reader->read(&b, 1), 0);  // after the end
  // Starting at index 1 leaves no previous init map, so the map is fetched again although s1
  // shares it with s0.
  auto from_middle = make(segs, 1);
  EXPECT_EQ(read_all(*from_middle, 100), "[/i]/s1/s2");
}

TEST_F(ReaderTest, InitMapSwitches) {
  // s2 has no init map, which makes the reader forget a, so a appears again before s3.
  auto reader = make({segment("s0", "a"), segment("s1", "a"), segment("s2"), segment("s3", "a"), segment("s4", "b")});
  EXPECT_EQ(read_all(*reader), "[/a]/s0/s1/s2[/a]/s3[/b]/s4");
}

TEST_F(ReaderTest, EmptyReadFetchesNothing) {
  auto reader = make({segment("s0")});
  uint8_t b;
  EXPECT_EQ(reader->read(&b, 0), 0);
  EXPECT_EQ(origin.fetches, 0);
}

TEST_F(ReaderTest, FetchFailureOnTheThirdSegment) {
  // s2 is fetched ahead while s1 is being read, yet its failure shows up only after the bytes of
  // s1 are used up.
  origin.failing["/s2"] = "media_http_500";
  auto reader = make({segment("s0"), segment("s1"), segment("s2"), segment("s3")});
  EXPECT_EQ(read_all(*reader), "/s0/s1<stream fetch failed>");
  EXPECT_EQ(error->take(), std::optional<std::string>("media_http_500"));
  // The next read tries the same segment again, directly.
  origin.failing["/s2"] = "network_error";
  uint8_t b;
  EXPECT_EQ(reader->read(&b, 1), -1);
  EXPECT_EQ(error->take(), std::optional<std::string>("network_error"));
}

TEST_F(ReaderTest, StopWhileWaitingForAFetch) {
  // The fake fetch now waits on its context, so the read depends on the reader cancelling that
  // context.
  origin.block = true;
  auto reader = make({segment("s0")});
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    current = false;
  });
  auto t0 = std::chrono::steady_clock::now();
  uint8_t b;
  EXPECT_EQ(reader->read(&b, 1), -1);
  EXPECT_EQ(reader->error(), "cancelled");
  // The stop comes after about 100 ms and is noticed at the next 10 ms check, so two seconds
  // leaves ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  stopper.join();
  // A cancelled read stores no reason, which keeps a stop apart from a failed fetch.
  EXPECT_FALSE(error->take());
  int fetched = origin.fetches;
  EXPECT_EQ(reader->read(&b, 1), -1);
  EXPECT_EQ(origin.fetches, fetched);  // no further fetch once the stream is not current
}

TEST_F(ReaderTest, PeekAndRefill) {
  auto reader = make({segment("s0"), segment("s1")});
  EXPECT_EQ(reader->peek(), "");
  EXPECT_EQ(reader->refill(), HlsStreamReader::Refill::data);
  EXPECT_EQ(reader->peek(), "/s0");
  uint8_t buf[8];
  // Takes 3 bytes from the first segment and 2 from the second, crossing the boundary through two
  // reads.
  EXPECT_TRUE(reader->read_exact(buf, 5));  // "/s0/s"
  EXPECT_EQ(reader->peek(), "1");
  // Just one byte is left: it is consumed, then the end of the stream makes the call false.
  EXPECT_FALSE(reader->read_exact(buf, 2));  // the stream ends first
}

}  // namespace
}  // namespace vel::soundcloud
