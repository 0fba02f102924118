// Decoding one playback candidate to interleaved stereo float and handing it to the PCM writer.
//
// Packed AAC (ADTS frames, ID3 tags between them, as HLS audio segments carry it) is framed by our own
// `AdtsReader`: FFmpeg's ADTS demuxer wants to probe and look ahead, while we read each header and
// payload straight from the segment reader and give the AAC decoder a 2-byte AudioSpecificConfig built
// from the first header. Everything else (fragmented MP4 with its init section in front, MP3 segments)
// goes through FFmpeg's demuxer over a non-seekable custom I/O of 64 KiB with a format hint.
//
// `decode_task` runs on a blocking thread and succeeds when the stream has been decoded to its end,
// else fails with "decode_failed", "audio_format_unsupported", "response_too_large", or one of
// `write_pcm_samples` ("cancelled", "pcm_channel_stalled", "pcm_channel_closed").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loop/result.h"
#include "media/hls_stream_reader.h"
#include "playback/pcm_writer.h"

struct AVFrame;

namespace vel::soundcloud {

inline constexpr uint32_t kMaxId3Tag = 1048576;
inline constexpr int kMaxConsecutiveDecodeErrors = 8;

struct StereoBuffer {
  uint32_t rate = 0;
  std::vector<float> values;
};

// A decoded frame as interleaved stereo 32-bit floats (mono is doubled); rate 8000-192000, 1 or 2
// channels, else "audio_format_unsupported".
Result<StereoBuffer> convert_to_stereo_f32(const AVFrame& frame);
// The same into `values`, which keeps its storage from frame to frame.
Result<> convert_to_stereo_f32(const AVFrame& frame, std::vector<float>& values);

// The parsed fields of a 7-byte ADTS header.
struct AdtsHeader {
  bool sync_ok = false;
  int layer = 0;
  bool protection_absent = true;
  int profile = 0;          // 1: AAC LC (the field's value)
  int sampling_index = 0;
  int channel_config = 0;
  uint32_t frame_length = 0;
  int raw_blocks = 0;       // raw data blocks minus one
  size_t header_length() const { return protection_absent ? 7 : 9; }
};
AdtsHeader parse_adts_header(const uint8_t* bytes7);
// The 2-byte AudioSpecificConfig (AAC LC) for an ADTS stream.
std::array<uint8_t, 2> audio_specific_config(int sampling_index, int channel_config);
uint32_t adts_sample_rate(int sampling_index);

enum class Container { adts, mp4, mp3 };
// The container path for a candidate, from the first bytes of its stream (`chunk`, not consumed).
Container choose_container(const std::string& codec, std::string_view chunk);

Result<> decode_task(HlsStreamReader& reader, DecodeContext& context);

}  // namespace vel::soundcloud
