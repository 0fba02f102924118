/*
 * Turns one JSON command into played audio. The session checks the command, reduces the
 * extractor's answer to one playlist URL per slot, and tries the rows of kStreamCandidates in
 * order until one decides the outcome. Playlists are awaited in the coroutine, while client
 * building, decoding and the end packet go through run_blocking. The stream id in PlaybackState is
 * compared before each row and after decoding, so a replaced session ends as "cancelled".
 */
#include "playback/playback_session.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>

#include "catalog/catalog_query.h"
#include "catalog/hosts.h"
#include "catalog/json_fields.h"
#include "catalog/track_item.h"
#include "catalog/url.h"
#include "loop/command_line.h"
#include "loop/runtime.h"
#include "media/hls_stream_reader.h"
#include "media/media_client.h"
#include "playback/decode.h"
#include "playback/pcm_writer.h"

namespace vel::soundcloud {
namespace {

constexpr int kMaxPlaylistDocuments = 4;
// The largest signed 32-bit value, so a clamped position fits both int32_t and uint32_t.
constexpr uint32_t kMaxPositionMs = 2147483647;

// The end packet of the stream, written on a blocking thread: a full channel is waited for there.
asio::awaitable<Result<>> end_stream(std::shared_ptr<PcmChannel> pcm, uint32_t stream_id) {
  // Captures the channel pointer by value, so the channel lives as long as this function, whatever
  // happens to the coroutine that queued it.
  std::function<Result<>(const ContextPtr&)> write_end = [pcm, stream_id](const ContextPtr&) -> Result<> {
    try {
      return write_pcm_end(*pcm, stream_id);
    } catch (...) {
      return Failure{"pcm_channel_closed"};
    }
  };
  co_return co_await run_blocking(std::move(write_end));
}

// Fetches the candidate's playlist, following the first variant of master playlists; at most four
// documents per candidate.
asio::awaitable<Result<std::vector<MediaSegment>>> load_playlist(std::shared_ptr<const HttpsClient> client, Url url) {
  for (int count = 1;; ++count) {
    std::optional<ByteRange> no_range;
    auto fetched = co_await fetch_media(client, url, no_range, kPlaylistLimit);
    if (!fetched.ok()) co_return fetched.failure();
    auto parsed = parse_playlist(fetched->body, url);
    if (!parsed.ok()) co_return parsed.failure();
    if (!parsed->segments.empty()) co_return std::move(parsed->segments);
    // Tested after the segments, so a fourth document that lists segments is still used. A fourth
    // one without segments fails, which also ends a chain of masters that leads back to itself.
    if (count >= kMaxPlaylistDocuments) co_return Failure{"hls_invalid"};
    // front() needs at least one variant; this relies on parse_playlist failing for a document
    // with neither segments nor variants.
    url = parsed->variants.front();
  }
}

std::string lower_ascii(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a signed char gives for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The uri and stream id are required, but the position is lenient: if it is absent or not a
// non-negative integer, it stays 0 and the command is still accepted.
std::optional<PlaybackCommand> read_playback_command(const json& command) {
  auto uri = string_member(command, "uri");
  if (!uri || !is_track_uri(*uri)) return std::nullopt;
  auto id = stream_id_of(command);
  if (!id) return std::nullopt;
  PlaybackCommand out;
  out.uri = std::move(*uri);
  out.stream_id = *id;
  // The minimum is taken in 64 bits before the cast; casting first would wrap 4294967296 to 0
  // instead of clamping it.
  if (auto position = non_negative_integer_member(command, "position_ms"))
    out.position_ms = static_cast<uint32_t>(std::min<uint64_t>(*position, kMaxPositionMs));
  return out;
}

std::map<std::string, std::string> collect_stream_candidates(const json& result) {
  std::map<std::string, std::string> slots;
  auto formats = result.is_object() ? result.find("formats") : result.end();
  if (!result.is_object() || formats == result.end() || !formats->is_array()) return slots;
  for (const json& format : *formats) {
    if (!format.is_object()) continue;
    auto url_member = format.find("url");
    if (url_member == format.end() || !url_member->is_string()) continue;
    auto url = parse_url(url_member->get<std::string>());
    if (!url || !is_media_url(*url)) continue;
    auto id_member = format.find("format_id");
    // A missing or non-string id becomes empty and is dropped by the length check below.
    // Lower-casing lets the id tests match in either case.
    std::string id = id_member != format.end() && id_member->is_string() ? lower_ascii(id_member->get<std::string>()) : "";
    if (id.find("preview") != std::string::npos || id.find("aes") != std::string::npos) continue;
    if (url->path_string().find("/preview/") != std::string::npos) continue;
    auto preference = format.find("preference");
    // Only an integer -10 excludes the entry; a floating-point -10.0 is not is_number_integer()
    // and passes.
    if (preference != format.end() && preference->is_number_integer() && preference->get<int64_t>() == -10) continue;
    auto protocol = format.find("protocol");
    if (id.size() < 8 || protocol == format.end() || !protocol->is_string() || *protocol != "m3u8_native") continue;
    std::string prefix = id.substr(0, 8);
    // Only the first eight characters choose the slot, so "hls_aac_96" also lands in the 160 slot.
    // A later match overwrites an earlier one.
    if (prefix == "hls_aac_") slots["hls_aac_160_url"] = url->href();
    else if (prefix == "hls_mp3_") slots["hls_mp3_128_url"] = url->href();
  }
  return slots;
}

// Adds up durations while keeping start <= t. With segments of 10, 10 and 5 s, 12500 ms passes the
// first end (10) and stops at the second (20), giving index 1 and a skip of 2.5 s.
std::optional<StartSegment> select_start_segment(const std::vector<MediaSegment>& segments, uint32_t position_ms) {
  const double t = position_ms / 1000.0;
  double start = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    double end = start + segments[i].duration;
    // The comparison is strict, so a position exactly on a boundary starts the next segment with
    // no skip, and a zero-length segment is never chosen.
    if (end > t) return StartSegment{i, std::max(0.0, t - start)};
    start = end;
  }
  return std::nullopt;
}

// GCC 12 inlines asio's frame operator new down to ::operator new but not the matching frame operator
// delete, and then takes the pair for a mismatch: a false -Wmismatched-new-delete on this coroutine.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Parameters are taken by value because the coroutine suspends, and references to a caller's
// objects could dangle by the time it resumes.
asio::awaitable<Result<>> run_playback_session(json command, std::shared_ptr<const ServiceConfig> config,
                                               std::shared_ptr<PcmChannel> pcm, std::shared_ptr<PlaybackState> state,
                                               PlaybackOptions options) {
  auto checked = read_playback_command(command);
  if (!checked) co_return Failure{"track_invalid"};
  const PlaybackCommand cmd = *checked;

  // Named arguments: GCC 12 mishandles temporaries inside co_await expressions.
  std::string kind = "play", query;
  auto resolved = co_await query_extractor(*config, kind, query, cmd.uri, 0, 20, options.ytdlp_time_limit);
  if (!resolved.ok()) co_return resolved.failure();
  const json& value = *resolved;
  // The extractor must answer for the requested track: its id has to be a string equal to what
  // follows the last colon of the uri, "42" for "soundcloud:tracks:42".
  auto id = value.is_object() ? value.find("id") : value.end();
  if (!value.is_object() || id == value.end() || !id->is_string() ||
      id->get<std::string>() != cmd.uri.substr(cmd.uri.rfind(':') + 1))
    co_return Failure{"track_invalid"};

  auto candidates = collect_stream_candidates(value);
  if (candidates.empty()) co_return Failure{"audio_format_unsupported"};

  // Off the runtime's threads: the client reads the extra CA file, and its first build in the process
  // parses the system's root certificates.
  std::function<ClientResult(const ContextPtr&)> build = [config](const ContextPtr&) {
    try {
      return build_media_client(config->extra_ca_file);
    } catch (...) {
      return ClientResult(Failure{"network_error"});
    }
  };
  ClientResult built = co_await run_blocking(std::move(build));
  if (!built.ok()) co_return built.failure();
  std::shared_ptr<const HttpsClient> client = *built;

  // Stands if each slot is skipped without an attempt, for example when its URL does not parse.
  Failure last_error{"track_unavailable"};
  for (const StreamCandidate& row : kStreamCandidates) {
    if (!stream_is_current(*state, cmd.stream_id)) co_return Failure{"cancelled"};
    auto slot = candidates.find(row.slot_key);
    if (slot == candidates.end()) continue;
    auto url = parse_url(slot->second);
    if (!url) continue;

    auto playlist = co_await load_playlist(client, *url);
    if (!playlist.ok()) {
      last_error = playlist.failure();
      continue;
    }
    auto start = select_start_segment(*playlist, cmd.position_ms);
    if (!start) {
      // A position at or past the end counts as played out: only the end packet goes out, and no
      // further candidate is tried.
      co_return co_await end_stream(pcm, cmd.stream_id);
    }

    // Made anew for each candidate, so a fetch error of one cannot be taken for an error of the
    // next.
    auto fetch_error = std::make_shared<SharedFetchError>();
    // The segments can be moved out because `start` holds an index and a number, not references
    // into the list. The callbacks own what they capture, since the reader may outlive an aborted
    // session.
    auto reader = std::make_shared<HlsStreamReader>(
        std::move(*playlist), start->index,
        [client](const MediaSegment& segment, const std::optional<InitMap>& previous, const ContextPtr& ctx) {
          return fetch_segment(*client, segment, previous, ctx);
        },
        [state, id = cmd.stream_id] { return stream_is_current(*state, id); }, fetch_error);
    auto context = std::make_shared<DecodeContext>();
    context->state = state;
    context->channel = pcm;
    context->stream_id = cmd.stream_id;
    context->position_ms = cmd.position_ms;
    context->skip_seconds = start->skip_seconds;
    context->uri = cmd.uri;
    context->codec = row.codec;
    context->bitrate_kbps = row.bitrate_kbps;
    // Shares the flag with the decode side, so it can be read here once decoding has returned.
    auto played = context->played;

    std::function<Result<>(const ContextPtr&)> decode = [reader, context](const ContextPtr&) mutable -> Result<> {
      Result<> outcome;
      try {
        outcome = decode_task(*reader, *context);
      } catch (...) {
        outcome = Failure{"decode_failed"};
      }
      reader.reset();  // ends a pending prefetch on this thread, not on the runtime
      return outcome;
    };
    reader.reset();  // the decode side holds the only reference from here on
    // Decoding ignores the context: an abort leaves it running until it sees the stream id change.
    const Result<> outcome = co_await run_blocking(std::move(decode));
    // The order matters: a stream change can itself make decoding fail, so it is tested first. A
    // recorded fetch error comes next, ahead of the decoder's own outcome, and ends the session
    // without trying another candidate.
    if (!stream_is_current(*state, cmd.stream_id)) co_return Failure{"cancelled"};
    if (auto fetch_reason = fetch_error->take()) co_return Failure{*fetch_reason};
    bool audio = played->load(std::memory_order_acquire);
    if (outcome.ok() && audio) {
      co_return co_await end_stream(pcm, cmd.stream_id);
    }
    if (outcome.ok()) {
      last_error = Failure{"track_unavailable"};
      continue;
    }
    // Falling back is limited to failures before any audio: the next candidate starts again at
    // cmd.position_ms and would repeat what was already heard.
    if (!audio && (outcome.reason() == "decode_failed" || outcome.reason() == "audio_format_unsupported")) {
      last_error = outcome.failure();
      continue;
    }
    // Other failures, such as a stalled or closed channel, end the session, as the next candidate
    // would write to the same channel.
    co_return outcome;
  }
  // The latest recorded failure wins: if both candidates fail, the second one's reason is
  // reported.
  co_return last_error;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vel::soundcloud
