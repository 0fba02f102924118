/*
 * Decodes one compressed audio stream into interleaved stereo floats and hands them to
 * `write_pcm_samples`. `decode_task` looks at the first bytes and picks a path: bare ADTS AAC is
 * split into frames by the code here, and the rest goes through an FFmpeg demuxer whose reads pass
 * a guard. Both paths send a packet to the decoder and then call `drain_frames`, which converts
 * and writes what is ready before more input is read, so a paused or cancelled write holds or ends
 * the decoding too. Failures travel up as reason words.
 */
#include "playback/decode.h"

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "ffmpeg_compat.h"
#include "mp4_box_guard.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace vel::soundcloud {
namespace {

// Indexed by the sampling index of an ADTS header: index 4 is 44100. Indexes 13 to 15 have no
// entry, so callers must test the index first.
constexpr uint32_t kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};
constexpr int kAvioBuffer = 65536;

// FFmpeg's free functions take the address of a pointer and set it to null; here that is the
// deleter's own copy.
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using FramePtr = std::unique_ptr<AVFrame, FrameCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketCloser>;

// Converts and writes every frame the decoder has ready. `values` is the attempt's conversion buffer,
// reused for every frame.
Result<> drain_frames(AVCodecContext* codec, AVFrame* frame, std::vector<float>& values, DecodeContext& context,
                      bool* wrote) {
  for (;;) {
    int r = avcodec_receive_frame(codec, frame);
    // Both are normal ends: the decoder wants another packet, or it has nothing more to give.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
    if (r < 0) return Failure{"decode_failed"};
    Result<> converted = convert_to_stereo_f32(*frame, values);
    // Read before the unref below, which resets the frame's fields.
    const auto rate = static_cast<uint32_t>(frame->sample_rate);
    av_frame_unref(frame);
    if (!converted.ok()) return converted;
    Result<> written = write_pcm_samples(context, rate, values.data(), values.size());
    if (!written.ok()) return written;
    // Set only after a frame has been both converted and accepted by the writer; `decode_probed`
    // uses it to clear its error count.
    if (wrote) *wrote = true;
  }
}

// ---- ADTS ----------------------------------------------------------------------------------------

Result<> decode_adts(HlsStreamReader& reader, DecodeContext& context) {
  // Stays empty until the first frame, whose header supplies the decoder's setup.
  CodecPtr codec;
  FramePtr frame(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  if (!frame || !packet) return Failure{"decode_failed"};
  int first_index = -1, first_channels = -1;
  int64_t pts = 0;
  std::vector<float> values;
  for (;;) {
    // Room for either a whole ID3 header (10 bytes) or an ADTS header with its checksum (7 + 2).
    uint8_t head[10];
    // Three bytes are enough to tell an ID3 tag from a frame header, and nothing has to be put
    // back.
    long got = reader.read(head, 3);
    if (got == 0) return {};  // the stream ended between frames
    if (got < 0) return Failure{"decode_failed"};
    // A short read is not yet the end of the stream, so the rest is asked for; a stream that ends
    // inside these three bytes is broken.
    if (got < 3 && !reader.read_exact(head + got, static_cast<size_t>(3 - got))) return Failure{"decode_failed"};
    if (std::memcmp(head, "ID3", 3) == 0) {
      if (!reader.read_exact(head + 3, 7)) return Failure{"decode_failed"};
      uint32_t size = 0;
      // The tag size has 7 bits in each of four bytes, with the high bit clear: 00 00 02 01 is 2 *
      // 128 + 1 = 257.
      for (int i = 6; i < 10; ++i) {
        if (head[i] & 0x80) return Failure{"decode_failed"};
        size = (size << 7) | head[i];
      }
      // Tested before the buffer is allocated, since four such bytes can declare nearly 256 MiB.
      if (size > kMaxId3Tag) return Failure{"response_too_large"};
      std::vector<uint8_t> skip(size);
      if (size > 0 && !reader.read_exact(skip.data(), size)) return Failure{"decode_failed"};
      // Back to the start, so several tags in a row, or tags between frames, are all skipped.
      continue;
    }
    if (!reader.read_exact(head + 3, 4)) return Failure{"decode_failed"};
    AdtsHeader h = parse_adts_header(head);
    // `raw_blocks` 0 means one AAC block in the frame, which the fixed duration of 1024 samples
    // below relies on.
    if (!h.sync_ok || h.layer != 0 || h.raw_blocks != 0) return Failure{"audio_format_unsupported"};
    if (h.sampling_index > 12) return Failure{"audio_format_unsupported"};
    // Profile 1 is AAC-LC, the one object type that `audio_specific_config` writes.
    if (h.profile != 1) return Failure{"audio_format_unsupported"};
    if (h.channel_config != 1 && h.channel_config != 2) return Failure{"audio_format_unsupported"};
    // Keeps the payload subtraction below from wrapping: a declared length of 5 with a 7-byte
    // header would become a huge size.
    if (h.frame_length < h.header_length()) return Failure{"decode_failed"};
    // The two checksum bytes are read past and not verified, so that the payload starts at the
    // next byte.
    if (!h.protection_absent && !reader.read_exact(head + 7, 2)) return Failure{"decode_failed"};
    if (!codec) {
      first_index = h.sampling_index;
      first_channels = h.channel_config;
      const AVCodec* aac = avcodec_find_decoder(AV_CODEC_ID_AAC);
      if (!aac) return Failure{"audio_format_unsupported"};
      codec.reset(avcodec_alloc_context3(aac));
      if (!codec) return Failure{"audio_format_unsupported"};
      auto asc = audio_specific_config(h.sampling_index, h.channel_config);
      // Must come from FFmpeg's allocator, because freeing the codec context frees it as well. The
      // zeroed padding is there because FFmpeg's bit readers may read beyond the two bytes used.
      codec->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!codec->extradata) return Failure{"audio_format_unsupported"};
      std::memcpy(codec->extradata, asc.data(), 2);
      codec->extradata_size = 2;
      codec->sample_rate = static_cast<int>(kSampleRates[h.sampling_index]);
      av_channel_layout_default(&codec->ch_layout, h.channel_config);
      if (avcodec_open2(codec.get(), aac, nullptr) < 0) return Failure{"audio_format_unsupported"};
    } else if (h.sampling_index != first_index || h.channel_config != first_channels) {
      // The decoder was opened for the first frame's rate and channels, so a change in the middle
      // of the stream is refused.
      return Failure{"audio_format_unsupported"};
    }
    // `frame_length` includes the header: 371 bytes without a checksum leave 364. The field has 13
    // bits, so the cast to int below always fits.
    size_t payload = h.frame_length - h.header_length();
    if (av_new_packet(packet.get(), static_cast<int>(payload)) < 0) return Failure{"decode_failed"};
    if (payload > 0 && !reader.read_exact(packet->data, payload)) return Failure{"decode_failed"};
    // Timestamps count samples: the third frame starts at 2048.
    packet->pts = packet->dts = pts;
    packet->duration = 1024;
    packet->stream_index = 0;
    int r = avcodec_send_packet(codec.get(), packet.get());
    // Done before the result is looked at, so the packet is empty for the next frame either way;
    // the decoder holds its own reference to data it still needs.
    av_packet_unref(packet.get());
    if (r < 0) return Failure{"decode_failed"};
    // One decoding error ends this path, while `decode_probed` tolerates a run of them.
    Result<> drained = drain_frames(codec.get(), frame.get(), values, context, nullptr);
    if (!drained.ok()) return drained;
    pts += 1024;
  }
}

// ---- probed containers ---------------------------------------------------------------------------

// The demuxer reads the stream through the box guard (mp4_box_guard.h), which refuses sample
// tables that declare more than the stream can hold before the demuxer sizes anything by them.
struct GuardedReader {
  HlsStreamReader& reader;
  vel::Mp4BoxGuard guard;
};

int avio_read(void* opaque, uint8_t* buf, int size) {
  auto* in = static_cast<GuardedReader*>(opaque);
  // Taken before the read, which moves it: the guard needs the stream offset of the first byte in
  // `buf`.
  const auto position = static_cast<int64_t>(in->reader.position());
  long r = in->reader.read(buf, static_cast<size_t>(size));
  // FFmpeg expects an explicit end-of-file code from a read callback, not a count of 0.
  if (r == 0) return AVERROR_EOF;
  if (r < 0) return AVERROR(EIO);
  // Data is checked before the demuxer sees it; a refused block is never returned as read.
  if (!in->guard.pass(position, buf, static_cast<size_t>(r))) return AVERROR_INVALIDDATA;
  return static_cast<int>(r);
}

struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct AvioCloser {
  void operator()(AVIOContext* io) const {
    if (!io) return;
    // Frees the buffer the context holds now, as FFmpeg may have replaced the one it was given.
    // Freeing the context does not free its buffer.
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

Result<> decode_probed(HlsStreamReader& reader, DecodeContext& context, const char* hint) {
  auto* buffer = static_cast<uint8_t*>(av_malloc(kAvioBuffer));
  if (!buffer) return Failure{"decode_failed"};
  // Declared before `io`, which keeps its address for the read callback, so it is destroyed after
  // it.
  GuardedReader input{reader, {}};
  std::unique_ptr<AVIOContext, AvioCloser> io(
      avio_alloc_context(buffer, kAvioBuffer, 0, &input, avio_read, nullptr, nullptr));
  if (!io) {
    // Without a context nobody has taken over the buffer.
    av_free(buffer);
    return Failure{"decode_failed"};
  }
  // The reader only moves forward, so the demuxer must not try to seek.
  io->seekable = 0;
  const AVInputFormat* format = nullptr;
  // No such file exists: the extension is only a hint for the probe, which also looks at the data.
  std::string hint_name = std::string("stream.") + hint;
  // A stream the guard refused, or one that ran FFmpeg out of memory, is broken rather than of a
  // format we do not play.
  const auto open_failure = [&input](int error) {
    return Failure{input.guard.refused() || error == AVERROR(ENOMEM) ? "decode_failed"
                                                                     : "audio_format_unsupported"};
  };
  // The probe puts the bytes it read back into `io`, so the demuxer opened below still starts at
  // the first byte.
  if (int r = av_probe_input_buffer2(io.get(), &format, hint_name.c_str(), nullptr, 0, 0);
      r < 0 || !format)
    return open_failure(r);
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return Failure{"decode_failed"};
  raw->pb = io.get();
  // Tells FFmpeg that `io` is not its own to close: closing the format context leaves it for
  // `AvioCloser`.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (int r = avformat_open_input(&raw, nullptr, format, nullptr); r < 0) return open_failure(r);
  // Owned only from here, because a failed open has already freed the context. Declared after
  // `io`, it is closed first, while its input still exists.
  std::unique_ptr<AVFormatContext, FormatCloser> fmt(raw);
  // The demuxer takes a refused read for the end of its input: a refused stream is refused whole.
  if (input.guard.refused()) return Failure{"decode_failed"};
  // The default track: the one marked default, else the first audio track. (Not av_find_best_stream,
  // which skips a track whose rate and channels only the decoder will tell, as with MP3 headers.)
  int stream = -1;
  // With video, audio and a default audio track in that order, the result is 2; without the
  // default mark it is 1.
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    if (fmt->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (stream < 0 || (fmt->streams[i]->disposition & AV_DISPOSITION_DEFAULT)) stream = static_cast<int>(i);
    if (fmt->streams[i]->disposition & AV_DISPOSITION_DEFAULT) break;
  }
  if (stream < 0) return Failure{"audio_format_unsupported"};
  const AVCodecParameters* par = fmt->streams[stream]->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  if (!decoder) return Failure{"audio_format_unsupported"};
  CodecPtr codec(avcodec_alloc_context3(decoder));
  if (!codec || avcodec_parameters_to_context(codec.get(), par) < 0 || avcodec_open2(codec.get(), decoder, nullptr) < 0)
    return Failure{"audio_format_unsupported"};
  FramePtr frame(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  if (!frame || !packet) return Failure{"decode_failed"};
  // Counts failures in a row, of sending and of receiving together; a frame that reaches the
  // writer sets it back to 0.
  int errors = 0;
  std::vector<float> values;
  for (;;) {
    int r = av_read_frame(fmt.get(), packet.get());
    if (r == AVERROR_EOF) return {};
    if (r < 0) return Failure{"decode_failed"};
    // Packets of other tracks are released at once, or their data would leak on the next read.
    if (packet->stream_index != stream) {
      av_packet_unref(packet.get());
      continue;
    }
    r = avcodec_send_packet(codec.get(), packet.get());
    av_packet_unref(packet.get());
    if (r == AVERROR_INVALIDDATA) {
      // A damaged packet is skipped. The run may reach `kMaxConsecutiveDecodeErrors`; the next
      // failure after that ends the decoding.
      if (++errors > kMaxConsecutiveDecodeErrors) return Failure{"decode_failed"};
      continue;
    }
    if (r < 0 && r != AVERROR(EAGAIN)) return Failure{"decode_failed"};
    bool wrote = false;
    Result<> drained = drain_frames(codec.get(), frame.get(), values, context, &wrote);
    // Only a decoder error may be skipped. A cancelled stream, a failed write or an unsupported
    // format ends the task at once.
    if (drained.reason() == "decode_failed") {
      if (++errors > kMaxConsecutiveDecodeErrors) return drained;
      continue;
    }
    if (!drained.ok()) return drained;
    if (wrote) errors = 0;
  }
}

}  // namespace

// Reads 7 bytes and judges only the sync bits; the caller must test the other fields. FF F1 50 80
// 2E 7F FC gives no checksum, profile 1, index 4 (44100 Hz), 2 channels and a frame length of 371.
AdtsHeader parse_adts_header(const uint8_t* b) {
  AdtsHeader h;
  h.sync_ok = b[0] == 0xFF && (b[1] & 0xF0) == 0xF0;
  h.layer = (b[1] >> 1) & 3;
  h.protection_absent = (b[1] & 1) != 0;
  h.profile = (b[2] >> 6) & 3;
  h.sampling_index = (b[2] >> 2) & 15;
  // The field straddles two bytes: its top bit ends byte 2 and its lower two bits begin byte 3.
  h.channel_config = ((b[2] & 1) << 2) | ((b[3] >> 6) & 3);
  // 13 bits from three bytes, 2 + 8 + 3: in the example above (0x2E << 3) | (0x7F >> 5) = 368 + 3.
  h.frame_length = (static_cast<uint32_t>(b[3] & 3) << 11) | (static_cast<uint32_t>(b[4]) << 3) | (b[5] >> 5);
  h.raw_blocks = b[6] & 3;
  return h;
}

// Packs 5 bits of object type (2, AAC-LC), 4 of sampling index and 4 of channels, then zeros.
// Index 4 with 2 channels gives 12 10. The index must fit in 4 bits.
std::array<uint8_t, 2> audio_specific_config(int sampling_index, int channel_config) {
  return {static_cast<uint8_t>(0x10 | (sampling_index >> 1)),
          static_cast<uint8_t>(((sampling_index & 1) << 7) | (channel_config << 3))};
}

// Returns 0 for an index without a rate, such as 13.
uint32_t adts_sample_rate(int sampling_index) {
  return sampling_index >= 0 && sampling_index <= 12 ? kSampleRates[sampling_index] : 0;
}

namespace {

// The sample at `index` of a plane, as a float by the table of formats.
template <AVSampleFormat Format>
inline float sample_value(const uint8_t* plane, size_t index) {
  // Integers are divided by half their range, so the lowest value becomes exactly -1 and the
  // highest stays just below 1: for 8 bits, 0 is -1, 128 is 0 and 255 is 0.9921875.
  if constexpr (Format == AV_SAMPLE_FMT_U8) {
    return static_cast<float>(plane[index] / 128.0 - 1.0);
  } else if constexpr (Format == AV_SAMPLE_FMT_S16) {
    int16_t v;
    std::memcpy(&v, plane + index * 2, 2);
    return static_cast<float>(v / 32768.0);
  } else if constexpr (Format == AV_SAMPLE_FMT_S32) {
    int32_t v;
    std::memcpy(&v, plane + index * 4, 4);
    return static_cast<float>(v / 2147483648.0);
  } else if constexpr (Format == AV_SAMPLE_FMT_FLT) {
    float v;
    std::memcpy(&v, plane + index * 4, 4);
    // Float and double samples may lie outside -1 to 1 here; `clean_sample` limits them when the
    // packet is built.
    return v;
  } else {
    double v;
    std::memcpy(&v, plane + index * 8, 8);
    return static_cast<float>(v);
  }
}

// Interleaves `frames` frames of one or two channels, planar or packed, into left/right pairs.
template <AVSampleFormat Format>
void interleave(const AVFrame& frame, bool planar, int channels, size_t frames, float* out) {
  const uint8_t* left = frame.extended_data[0];
  // Mono has a single plane, so both output sides read from it.
  const uint8_t* right = channels == 2 && planar ? frame.extended_data[1] : left;
  if (planar) {
    for (size_t i = 0; i < frames; ++i) {
      out[2 * i] = sample_value<Format>(left, i);
      out[2 * i + 1] = sample_value<Format>(right, i);
    }
  } else {
    const size_t step = static_cast<size_t>(channels);
    // Mono repeats its one value on both sides. In packed stereo, frame 3 is read from values 6
    // and 7.
    const size_t second = channels == 2 ? 1 : 0;
    for (size_t i = 0; i < frames; ++i) {
      out[2 * i] = sample_value<Format>(left, i * step);
      out[2 * i + 1] = sample_value<Format>(left, i * step + second);
    }
  }
}

}  // namespace

Result<> convert_to_stereo_f32(const AVFrame& frame, std::vector<float>& values) {
  const int channels = frame.ch_layout.nb_channels;
  // Everything is tested before `values` is touched; a negative sample count would otherwise turn
  // into a huge size.
  if (frame.sample_rate < static_cast<int>(kPcmMinRate) || frame.sample_rate > static_cast<int>(kPcmMaxRate) ||
      (channels != 1 && channels != 2) || frame.nb_samples < 0)
    return Failure{"audio_format_unsupported"};
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const size_t frames = static_cast<size_t>(frame.nb_samples);
  // Two values per frame for mono as well. A reused vector keeps its memory, so frames of equal
  // size allocate only once.
  values.resize(frames * 2);
  float* out = values.data();
  // Maps a planar format to its packed twin, so one case serves both layouts and `planar` alone
  // picks the way of reading.
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      interleave<AV_SAMPLE_FMT_U8>(frame, planar, channels, frames, out);
      break;
    case AV_SAMPLE_FMT_S16:
      interleave<AV_SAMPLE_FMT_S16>(frame, planar, channels, frames, out);
      break;
    case AV_SAMPLE_FMT_S32:
      interleave<AV_SAMPLE_FMT_S32>(frame, planar, channels, frames, out);
      break;
    case AV_SAMPLE_FMT_FLT:
      interleave<AV_SAMPLE_FMT_FLT>(frame, planar, channels, frames, out);
      break;
    case AV_SAMPLE_FMT_DBL:
      interleave<AV_SAMPLE_FMT_DBL>(frame, planar, channels, frames, out);
      break;
    default:
      // The buffer was already resized, so it is emptied rather than left with values that are not
      // this frame's.
      values.clear();
      return Failure{"audio_format_unsupported"};
  }
  return {};
}

Result<StereoBuffer> convert_to_stereo_f32(const AVFrame& frame) {
  StereoBuffer out;
  Result<> converted = convert_to_stereo_f32(frame, out.values);
  if (!converted.ok()) return converted.failure();
  out.rate = static_cast<uint32_t>(frame.sample_rate);
  return out;
}

Container choose_container(const std::string& codec, std::string_view chunk) {
  if (codec != "AAC") return Container::mp3;
  size_t at = 0;
  // The subtraction cannot wrap: `at` moves only past a tag that lies wholly inside the chunk.
  while (chunk.size() - at >= 3 && chunk.substr(at, 3) == "ID3") {
    if (chunk.size() - at < 10) return Container::mp4;
    uint32_t size = 0;
    for (size_t i = 6; i < 10; ++i) {
      auto b = static_cast<uint8_t>(chunk[at + i]);
      if (b & 0x80) return Container::mp4;
      size = (size << 7) | b;
    }
    // A tag that runs past the chunk hides what follows it, so the choice is left to FFmpeg's
    // probe by way of the mp4 path.
    if (chunk.size() - at - 10 < size) return Container::mp4;
    at += 10 + size;
  }
  // The mask tests the sync bits and the two layer bits but ignores version and checksum: F1 and
  // F9 both give F0, while the MP3 header byte FB gives F2 and is not taken for ADTS.
  if (chunk.size() - at >= 2 && static_cast<uint8_t>(chunk[at]) == 0xFF &&
      (static_cast<uint8_t>(chunk[at + 1]) & 0xF6) == 0xF0)
    return Container::adts;
  return Container::mp4;
}

Result<> decode_task(HlsStreamReader& reader, DecodeContext& context) {
  // FFmpeg's own messages are not ours to print: standard error is the host's log.
  static std::once_flag quiet;
  // The log level belongs to the whole process, so it is set once, before the first decoding
  // starts.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  if (context.codec != "AAC") return decode_probed(reader, context, "mp3");
  // `peek` below needs bytes in the buffer. Peeking takes none of them, so the chosen decoder
  // still reads from the start of the stream.
  auto refill = reader.refill();
  if (refill == HlsStreamReader::Refill::failed) return Failure{"decode_failed"};
  // An empty stream has nothing to choose by, and the probing path settles its result.
  if (refill == HlsStreamReader::Refill::end) return decode_probed(reader, context, "mp4");
  if (choose_container(context.codec, reader.peek()) == Container::adts) return decode_adts(reader, context);
  return decode_probed(reader, context, "mp4");
}

}  // namespace vel::soundcloud
