/*
 * Turns a list of media segments into one byte stream that is driven by its reader. read() goes
 * through refill() to next_segment(), which takes the fetch already under way or starts one, waits
 * for it, makes its body the new buffer and starts fetching the following segment. A fetch thread
 * works on copies and shares just its Fetch object with the reader, so the reader's own members
 * have no lock and belong to one reading thread.
 */
#include "media/hls_stream_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vel::soundcloud {
namespace {
// How often a waiting reader looks at the stream id.
constexpr std::chrono::milliseconds kCurrentCheck{10};
}  // namespace

HttpResult fetch_segment(const MediaFetch& fetch, const MediaSegment& segment, const std::optional<InitMap>& previous,
                         const ContextPtr& ctx) {
  std::string bytes;
  // Without a previous init map, as after a start in the middle of the list, the segment's own is
  // fetched too.
  if (segment.init_map && !(previous && segment.init_map->same_as(*previous))) {
    auto init = fetch(segment.init_map->url, segment.init_map->range, kInitMapLimit, ctx);
    if (!init.ok()) return init;
    bytes = std::move(init->body);
  }
  auto media = fetch(segment.url, segment.range, kSegmentLimit, ctx);
  if (!media.ok()) return media;
  bytes += media->body;
  return HttpReply{media->status, std::move(bytes)};
}

HttpResult fetch_segment(const HttpsClient& client, const MediaSegment& segment,
                         const std::optional<InitMap>& previous, const ContextPtr& ctx) {
  MediaFetch fetch = [&client](const Url& url, const std::optional<ByteRange>& range, size_t limit,
                               const ContextPtr& c) { return fetch_media_blocking(client, url, range, limit, c); };
  return fetch_segment(fetch, segment, previous, ctx);
}

// One fetch on its own thread. Destroying it ends the transfer and joins the thread.
struct HlsStreamReader::Fetch {
  ContextPtr ctx = Context::with_cancel(Context::background());
  std::mutex mu;
  std::condition_variable cv;
  std::optional<HttpResult> result;  // guarded by mu: set once the fetch is done
  std::thread thread;

  // Cancelling comes first, or the join would wait for the whole transfer. The join lets the
  // thread use a raw pointer to this object.
  ~Fetch() {
    ctx->cancel();
    if (thread.joinable()) thread.join();
  }
};

HlsStreamReader::HlsStreamReader(std::vector<MediaSegment> segments, size_t start_index, SegmentFetcher fetcher,
                                 std::function<bool()> is_current, std::shared_ptr<SharedFetchError> fetch_error)
    : segments_(std::move(segments)),
      next_index_(start_index),
      fetcher_(std::move(fetcher)),
      is_current_(std::move(is_current)),
      fetch_error_(std::move(fetch_error)) {}

HlsStreamReader::~HlsStreamReader() = default;

std::unique_ptr<HlsStreamReader::Fetch> HlsStreamReader::start_fetch(size_t index) {
  auto fetch = std::make_unique<Fetch>();
  Fetch* f = fetch.get();
  // previous_init_ is copied here, so it must already describe the segment before `index`.
  f->thread = std::thread([f, fetcher = fetcher_, segment = segments_[index], previous = previous_init_] {
    std::optional<HttpResult> r;
    // An exception leaving a thread function would end the process, and the waiting reader would
    // get no result.
    try {
      r.emplace(fetcher(segment, previous, f->ctx));
    } catch (...) {
      r.emplace(Failure{"network_error"});
    }
    std::lock_guard<std::mutex> lock(f->mu);
    f->result = std::move(r);
    f->cv.notify_all();
  });
  return fetch;
}

HlsStreamReader::Refill HlsStreamReader::next_segment() {
  if (!is_current_()) {
    error_ = "cancelled";
    return Refill::failed;
  }
  if (next_index_ >= segments_.size()) return Refill::end;
  // A pending fetch is always for next_index_. Taking it leaves pending_ empty, so a call after a
  // failure fetches the same segment anew.
  std::unique_ptr<Fetch> fetch = std::move(pending_);
  if (!fetch) fetch = start_fetch(next_index_);
  std::optional<HttpResult> fetched;
  {
    std::unique_lock<std::mutex> lock(fetch->mu);
    while (!fetch->result) {
      // The wait is timed because nothing signals cv when the stream stops being current.
      fetch->cv.wait_for(lock, kCurrentCheck);
      if (!fetch->result && !is_current_()) {
        // The destructor joins a thread that needs this mutex to store its result, so holding it
        // here would deadlock.
        lock.unlock();
        fetch.reset();  // ends the transfer at once
        error_ = "cancelled";
        return Refill::failed;
      }
    }
    fetched = std::move(fetch->result);
  }
  fetch.reset();
  HttpResult& result = *fetched;
  if (!result.ok()) {
    // A fetch ended by our own cancel only happens above; any other reason is the fetch's.
    fetch_error_->store(result.reason());
    error_ = "stream fetch failed";
    return Refill::failed;
  }
  if (!is_current_()) {
    error_ = "cancelled";
    return Refill::failed;
  }
  const MediaSegment& segment = segments_[next_index_];
  // Set before the next fetch copies it. A segment without an init map clears it, so maps a, none,
  // a fetch a twice.
  previous_init_ = segment.init_map;
  ++next_index_;
  buffer_ = std::move(result->body);
  read_pos_ = 0;
  if (next_index_ < segments_.size()) pending_ = start_fetch(next_index_);
  return Refill::data;
}

HlsStreamReader::Refill HlsStreamReader::refill() {
  if (read_pos_ < buffer_.size()) return Refill::data;
  for (;;) {
    auto r = next_segment();
    if (r != Refill::data) return r;
    if (read_pos_ < buffer_.size()) return r;  // an empty segment: go on to the next
  }
}

std::string_view HlsStreamReader::peek() const {
  // The view points into buffer_ and is invalid once another segment is loaded.
  return std::string_view(buffer_).substr(read_pos_);
}

long HlsStreamReader::read(uint8_t* destination, size_t n) {
  if (n == 0) return 0;
  auto r = refill();
  if (r == Refill::end) return 0;
  if (r == Refill::failed) return -1;
  // A read stops at the segment's end: with 3 bytes left and n = 8 it returns 3.
  size_t count = std::min(n, buffer_.size() - read_pos_);
  std::memcpy(destination, buffer_.data() + read_pos_, count);
  read_pos_ += count;
  handed_out_ += count;
  return static_cast<long>(count);
}

// On false, the bytes read so far are already consumed and written to `destination`.
bool HlsStreamReader::read_exact(uint8_t* destination, size_t n) {
  size_t got = 0;
  while (got < n) {
    long r = read(destination + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace vel::soundcloud
