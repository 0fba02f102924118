// Format choice: which of a video's streams the stock player and the tube engine can play.
//
// Both players take H.264 picture with AAC-LC sound at 44.1 kHz from direct MP4 files. Video
// metadata (yt-dlp's single-JSON dump, or the video site's player data turned into the same shape)
// lists many formats; `choose` picks, for a wanted height, one muxed MP4 or a split pair of a
// picture-only and a sound-only MP4. `choose` never changes the selection it reads, so the stream
// checks can call it again after removing failed URLs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/error.h"
#include "resolve/choice.h"
#include "resolve/format.h"

namespace mvw {

// The metadata of one video (the keys of yt-dlp's single-JSON dump).
struct selection {
  std::string VideoID;    // "id"
  std::string ChannelID;  // "channel_id"
  std::string Author;     // "uploader"
  bool Live = false;      // "is_live"
  std::vector<format> Formats;  // "formats", in the metadata's order
  std::string URL;        // "url": a single stream named at top level
  std::string VCodec;     // "vcodec"
  std::string ACodec;     // "acodec"
  int64_t Height = 0;     // "height"
  double Duration = 0;    // "duration": seconds
  std::string Title;      // "title"
  std::map<std::string, std::string> Headers;  // "http_headers"
};

// Reads a selection from JSON text. Keys match fields without regard to case (an exact match wins),
// unknown members are ignored, null leaves a field at zero, and a value of the wrong type (text for a
// number, a fraction or out-of-range number for an integer, a non-text header value) fails the whole
// reading. The text must be one JSON object; invalid UTF-8 is read as U+FFFD.
bool readSelection(std::string_view json, selection& out);

// True for a plain HTTPS MP4 or M4A file: `validRemote` URL, protocol "", "https" or "http", ext "",
// "mp4" or "m4a", and a path that names no HLS or DASH manifest.
bool directMP4(const format& f);

// The one error text of `choose`.
extern const char kNoCompatibleStream[];

// Picks the streams for quality `quality` (360, 480 or 720; anything else means 480). The returned
// choice leaves `Official`, `Local` and `Source` empty.
Error choose(int64_t quality, const selection& s, choice& out, WallClock::time_point now = WallClock::now());

}  // namespace mvw
