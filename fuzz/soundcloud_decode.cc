// Audio segments as the media hosts serve them, through the segment reader and the decoder: the
// service frames ADTS (with ID3 tags between frames) itself and hands fragmented MP4 and MP3 to
// FFmpeg's demuxers. The input is split into up to four segments; the samples go to a PCM channel on
// the null device, checked on the way out.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "catalog/url.h"
#include "ffmpeg_alloc_cap.h"
#include "fuzz_check.h"
#include "playback/decode.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace vel::soundcloud;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  // The service's cap on FFmpeg's single allocations, as it sets it at start-up.
  vel::cap_ffmpeg_allocations();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::string codec = fdp.ConsumeBool() ? "AAC" : "MP3";
  std::vector<std::string> bodies(fdp.ConsumeIntegralInRange<size_t>(1, 4));
  for (size_t i = 0; i + 1 < bodies.size(); ++i) {
    bodies[i] = fdp.ConsumeBytesAsString(fdp.ConsumeIntegralInRange<size_t>(0, fdp.remaining_bytes()));
  }
  bodies.back() = fdp.ConsumeRemainingBytesAsString();

  std::vector<MediaSegment> segments(bodies.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    segments[i].url = *parse_url("https://cf-media.sndcdn.com/" + std::to_string(i));
    segments[i].duration = 1;
  }
  auto fetch = [&bodies](const MediaSegment& s, const std::optional<InitMap>&, const vel::ContextPtr&) {
    return HttpResult(HttpReply{200, bodies[std::stoul(s.url.path_string().substr(1))]});
  };
  auto state = std::make_shared<PlaybackState>();
  state->current_stream_id = 1;
  HlsStreamReader reader(segments, 0, fetch, [state] { return stream_is_current(*state, 1); },
                         std::make_shared<SharedFetchError>());
  const int sink = ::open("/dev/null", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  FUZZ_CHECK(sink >= 0);
  DecodeContext context;
  context.state = state;
  context.channel = std::make_shared<PcmChannel>(state, sink);  // closes the descriptor
  context.stream_id = 1;
  context.codec = codec;
  context.emit = [](const json&) {};
  const std::string reason = decode_task(reader, context).reason();
  FUZZ_CHECK(reason.empty() || reason == "decode_failed" || reason == "audio_format_unsupported" ||
             reason == "response_too_large");
  return 0;
}
