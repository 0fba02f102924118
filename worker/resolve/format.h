// One stream of a video as video metadata lists it (the keys of yt-dlp's single-JSON dump). Reading it
// from JSON and choosing among formats belong to the format-choice module.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace mvw {

struct format {
  std::string Protocol;  // "protocol": transfer protocol label
  std::string Ext;       // "ext": container extension
  std::string ID;        // "format_id"
  int64_t Size = 0;      // "filesize": bytes, 0 when unknown
  std::string Note;      // "format_note"
  bool Original = false; // default sound track (from player data only; never in JSON)
  std::string URL;       // "url"
  std::string VCodec;    // "vcodec": "none" for sound only
  std::string ACodec;    // "acodec": "none" or empty for picture only
  int64_t Height = 0;    // "height": pixels, 0 when unknown
  double FPS = 0;        // "fps"
  int64_t ASR = 0;       // "asr": sample rate in Hz
  double ABR = 0;        // "abr": kbit/s
  std::map<std::string, std::string> Headers;  // "http_headers"
};

}  // namespace mvw
