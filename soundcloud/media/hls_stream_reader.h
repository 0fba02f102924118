// One continuous byte stream made of the segments of a media playlist, for the decoder.
//
// The reader fetches segments in order, puts a segment's init map in front of it whenever the init map
// differs from the previous segment's, and keeps exactly one fetch running ahead of the decoder (at most
// two segments with their init maps are held). A failed fetch stores its reason in the shared
// `SharedFetchError` for the playback session and fails the read with "stream fetch failed"; a stream
// that is no longer current fails the read with "cancelled", also while a fetch is waited for (the fetch
// is then ended at once). The stream cannot be repositioned and has no known length.
//
// Every fetch runs on a thread of its own and is waited for by the reading thread (the decode thread),
// which never runs on the runtime's workers. Dropping the reader ends and joins the pending fetch.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "media/hls_playlist.h"
#include "media/media_client.h"

namespace vel::soundcloud {

// The reason of a failed segment fetch, written by the reader and taken by the session after decoding.
struct SharedFetchError {
  std::mutex mu;
  std::optional<std::string> reason;  // guarded by mu

  void store(std::string r) {
    std::lock_guard<std::mutex> lock(mu);
    reason = std::move(r);
  }
  std::optional<std::string> take() {
    std::lock_guard<std::mutex> lock(mu);
    auto r = std::move(reason);
    reason.reset();
    return r;
  }
};

// One media fetch (URL, optional range, byte limit); `fetch_media_blocking` with a client in the service.
using MediaFetch = std::function<HttpResult(const Url&, const std::optional<ByteRange>&, size_t, const ContextPtr&)>;

// The bytes of one segment (limit 8 MiB), preceded by its init map's bytes (limit 1 MiB) when the init
// map differs from `previous`.
HttpResult fetch_segment(const MediaFetch& fetch, const MediaSegment& segment, const std::optional<InitMap>& previous,
                         const ContextPtr& ctx);
HttpResult fetch_segment(const HttpsClient& client, const MediaSegment& segment,
                         const std::optional<InitMap>& previous, const ContextPtr& ctx);

class HlsStreamReader {
 public:
  using SegmentFetcher = std::function<HttpResult(const MediaSegment&, const std::optional<InitMap>&,
                                                  const ContextPtr&)>;

  HlsStreamReader(std::vector<MediaSegment> segments, size_t start_index, SegmentFetcher fetcher,
                  std::function<bool()> is_current, std::shared_ptr<SharedFetchError> fetch_error);
  ~HlsStreamReader();
  HlsStreamReader(const HlsStreamReader&) = delete;
  HlsStreamReader& operator=(const HlsStreamReader&) = delete;

  // Copies up to `n` bytes; 0 at the end of the stream (and for n == 0); -1 on failure, with the
  // error text ("cancelled", "stream fetch failed") in error().
  long read(uint8_t* destination, size_t n);
  // Reads exactly `n` bytes; false when the stream ends first or a read fails.
  bool read_exact(uint8_t* destination, size_t n);

  // The unread bytes of the current chunk, without consuming them.
  std::string_view peek() const;
  enum class Refill { data, end, failed };
  // Loads the next segment when the current chunk is used up (does nothing otherwise).
  Refill refill();

  uint64_t position() const { return handed_out_; }
  const std::string& error() const { return error_; }
  // Seeks: only a move by 0 succeeds.
  static constexpr const char* kNotSeekable = "stream is not byte seekable";

 private:
  struct Fetch;
  std::unique_ptr<Fetch> start_fetch(size_t index);
  Refill next_segment();

  std::vector<MediaSegment> segments_;
  size_t next_index_;
  SegmentFetcher fetcher_;
  std::function<bool()> is_current_;
  std::shared_ptr<SharedFetchError> fetch_error_;
  std::optional<InitMap> previous_init_;
  std::string buffer_;
  size_t read_pos_ = 0;
  uint64_t handed_out_ = 0;
  std::unique_ptr<Fetch> pending_;
  std::string error_;
};

}  // namespace vel::soundcloud
