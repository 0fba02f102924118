// One "play" or "seek": resolve the track through the extractor, pick its HLS candidates (AAC 160 first,
// MP3 128 second), load a candidate's playlist (following at most three master playlists), choose the
// start segment for the position, and decode on a blocking thread while the PCM writer sends the audio.
// A candidate whose playlist fails or that yields no audio gives way to the next; a candidate whose
// audio played ends the stream with the end packet. A "seek" is the same session at a new position.
//
// The session completes with success or one reason; "cancelled" when its stream id stopped being the
// current one. Decoding that is already running is not stopped by an abort of the session's task:
// it stops by itself at its next segment load or packet once the stream id has changed.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/ytdlp_runner.h"
#include "loop/events.h"
#include "loop/result.h"
#include "loop/service_config.h"
#include "loop/shared_state.h"
#include "media/hls_playlist.h"

namespace vel::soundcloud {

struct StreamCandidate {
  const char* slot_key;
  const char* codec;
  int32_t bitrate_kbps;
};
inline constexpr StreamCandidate kStreamCandidates[] = {
    {"hls_aac_160_url", "AAC", 160},
    {"hls_mp3_128_url", "MP3", 128},
};

// Slot key to playlist URL from the extractor's "formats"; empty when nothing usable is there.
std::map<std::string, std::string> collect_stream_candidates(const json& result);

struct StartSegment {
  size_t index = 0;
  double skip_seconds = 0;
};
// The first segment that ends after `position_ms`, and how far into it the position lies; nullopt
// when the position is at or past the end of the last segment.
std::optional<StartSegment> select_start_segment(const std::vector<MediaSegment>& segments, uint32_t position_ms);

struct PlaybackCommand {
  std::string uri;
  uint32_t stream_id = 0;
  uint32_t position_ms = 0;
};
// The checks of a "play"/"seek" command; nullopt means "track_invalid".
std::optional<PlaybackCommand> read_playback_command(const json& command);

struct PlaybackOptions {
  std::chrono::milliseconds ytdlp_time_limit = kYtdlpTimeLimit;
};

asio::awaitable<Result<>> run_playback_session(json command, std::shared_ptr<const ServiceConfig> config,
                                               std::shared_ptr<PcmChannel> pcm, std::shared_ptr<PlaybackState> state,
                                               PlaybackOptions options = {});

}  // namespace vel::soundcloud
