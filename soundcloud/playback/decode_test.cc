/*
 * Drives the decoder end to end in one process: AAC frames are encoded here, framed as ADTS with
 * optional ID3 tags, served as in-memory HLS segments to `decode_task`, and the packets it writes
 * into a socket pair are parsed back into a frame count, a rate and a failure reason. Further
 * tests call the container choice, the ADTS header parser and the sample conversion directly. The
 * stereo and mono material is encoded once for the suite and shared by its tests. In `decode` the
 * channel must be closed before the draining thread is joined, because that thread ends at end of
 * file.
 */
#include "playback/decode.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "ffmpeg_compat.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace vel::soundcloud {
namespace {

// ---- ADTS material made in-process by FFmpeg's AAC encoder ---------------------------------------

std::string adts_header(size_t payload, int index, int channels, bool crc = false, int profile = 1, int blocks = 0) {
  // The 13-bit length counts header and payload and is split 2, 8 and 3 bits over bytes 3, 4 and
  // 5: a payload of 100 without CRC gives 107, stored as 0, 13 and 3. With `crc` the protection
  // bit is 0 and the two extra bytes stay zero.
  size_t len = payload + (crc ? 9 : 7);
  std::string h(crc ? 9 : 7, '\0');
  h[0] = static_cast<char>(0xFF);
  h[1] = static_cast<char>(0xF0 | (crc ? 0 : 1));
  h[2] = static_cast<char>((profile << 6) | (index << 2) | (channels >> 2));
  h[3] = static_cast<char>(((channels & 3) << 6) | (len >> 11));
  h[4] = static_cast<char>((len >> 3) & 0xFF);
  h[5] = static_cast<char>(((len & 7) << 5) | 0x1F);
  h[6] = static_cast<char>(0xFC | blocks);
  return h;
}

// Raw AAC frames of `seconds` of a 440 Hz tone.
std::vector<std::string> encode_aac(int channels, double seconds, int rate = 44100) {
  // The codec is used without a muxer, so each packet is a bare AAC frame; `adts_header` supplies
  // the framing later.
  const AVCodec* enc = avcodec_find_encoder(AV_CODEC_ID_AAC);
  AVCodecContext* c = avcodec_alloc_context3(enc);
  c->sample_rate = rate;
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->bit_rate = 128000;
  av_channel_layout_default(&c->ch_layout, channels);
  EXPECT_EQ(avcodec_open2(c, enc, nullptr), 0);
  std::vector<std::string> out;
  AVFrame* f = av_frame_alloc();
  AVPacket* p = av_packet_alloc();
  int total = static_cast<int>(seconds * rate);
  // One sent frame may yield no packet or several, so this takes packets until the encoder wants
  // more input or has ended.
  auto drain = [&] {
    while (avcodec_receive_packet(c, p) == 0) {
      out.emplace_back(reinterpret_cast<char*>(p->data), static_cast<size_t>(p->size));
      av_packet_unref(p);
    }
  };
  // The last frame is filled whole too, so the tone may run a little past `seconds`.
  for (int at = 0; at < total; at += c->frame_size) {
    f->nb_samples = c->frame_size;
    f->format = c->sample_fmt;
    f->sample_rate = rate;
    av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
    // The buffer is sized from the format, sample count and layout, which must be set before this
    // call.
    av_frame_get_buffer(f, 0);
    for (int ch = 0; ch < channels; ++ch) {
      auto* d = reinterpret_cast<float*>(f->data[ch]);
      for (int i = 0; i < c->frame_size; ++i) d[i] = 0.3f * std::sin(2 * M_PI * 440 * (at + i) / rate);
    }
    avcodec_send_frame(c, f);
    av_frame_unref(f);
    drain();
  }
  // A null frame flushes the encoder; without it the packets it still holds back would be missing
  // from the end.
  avcodec_send_frame(c, nullptr);
  drain();
  av_frame_free(&f);
  av_packet_free(&p);
  avcodec_free_context(&c);
  return out;
}

// An ID3v2 tag with `size` filler bytes after its 10-byte header. The size is stored in four bytes
// of 7 bits each, so 1048576 becomes 00 40 00 00. `bad_byte` sets the top bit of the first size
// byte, which that encoding forbids.
std::string id3(size_t size, bool bad_byte = false) {
  std::string t = "ID3\x04";
  t += '\0';
  t += '\0';
  for (int shift : {21, 14, 7, 0}) t += static_cast<char>((size >> shift) & 0x7F);
  if (bad_byte) t[6] = static_cast<char>(0x80);
  return t + std::string(size, 'x');
}

// The defaults, sampling index 4 and two channels, match 44100 Hz stereo from `encode_aac`; other
// values make headers that disagree with the payload.
std::string adts_stream(const std::vector<std::string>& frames, int index = 4, int channels = 2, bool crc = false) {
  std::string s;
  for (const auto& f : frames) s += adts_header(f.size(), index, channels, crc) + (crc ? "" : "") + f;
  return s;
}

// ---- a stream reader over in-memory segments and a draining PCM channel --------------------------

struct Run {
  // Empty on success, else the failure reason.
  std::string result;
  // Left and right pairs received, not single values.
  size_t frames = 0;
  bool played = false;
  bool left_equals_right = true;
  uint32_t rate = 0;
};

// Runs `decode_task` over the segments as stream 1, which stays current throughout, so no run ends
// as "cancelled".
Run decode(const std::vector<std::string>& segments, const std::string& codec = "AAC") {
  std::vector<MediaSegment> list;
  for (size_t i = 0; i < segments.size(); ++i) {
    MediaSegment s;
    s.url = *parse_url("https://cf.sndcdn.com/" + std::to_string(i));
    s.duration = 1;
    list.push_back(s);
  }
  // Segment i has the path "/i"; the number after the slash picks its bytes.
  auto fetcher = [segments](const MediaSegment& seg, const std::optional<InitMap>&, const ContextPtr&) {
    return HttpResult(HttpReply{200, segments[std::stoul(seg.url.path_string().substr(1))]});
  };
  auto state = std::make_shared<PlaybackState>();
  state->current_stream_id = 1;
  HlsStreamReader reader(list, 0, fetcher, [state] { return stream_is_current(*state, 1); },
                         std::make_shared<SharedFetchError>());
  int fds[2];
  // The channel writes to fds[1], which is made non-blocking as the PCM writer expects; fds[0]
  // stays blocking for the reader.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::string received;
  // Must read while decoding runs: otherwise the socket buffer fills up and the writer ends in a
  // stall.
  std::thread drain([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  Run run;
  {
    // The context holds the channel, whose destructor closes fds[1]. Leaving this block therefore
    // gives the reader its end of file.
    DecodeContext ctx;
    ctx.state = state;
    ctx.channel = std::make_shared<PcmChannel>(state, fds[1]);
    ctx.stream_id = 1;
    ctx.codec = codec;
    // Keeps "playing" off standard output; `played` is set all the same.
    ctx.emit = [](const json&) {};
    run.result = decode_task(reader, ctx).reason();
    run.played = ctx.played->load();
  }  // closes our end
  drain.join();
  ::close(fds[0]);
  // Walks packet by packet: count at byte 4, rate at byte 8, floats from byte 16. A count of 2048
  // adds 1024 frames and moves on by 8208 bytes.
  for (size_t at = 0; at + 16 <= received.size();) {
    uint32_t count, rate;
    std::memcpy(&count, received.data() + at + 4, 4);
    std::memcpy(&rate, received.data() + at + 8, 4);
    run.rate = rate;
    for (uint32_t i = 0; i + 1 < count; i += 2) {
      float l, r;
      std::memcpy(&l, received.data() + at + 16 + 4 * i, 4);
      std::memcpy(&r, received.data() + at + 20 + 4 * i, 4);
      if (l != r) run.left_equals_right = false;
    }
    run.frames += count / 2;
    at += 16 + 4 * size_t{count};
  }
  return run;
}

class Decode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stereo = new std::vector<std::string>(encode_aac(2, 1.0));
    mono = new std::vector<std::string>(encode_aac(1, 0.5));
  }
  static std::vector<std::string>* stereo;
  static std::vector<std::string>* mono;
};
std::vector<std::string>* Decode::stereo;
std::vector<std::string>* Decode::mono;

// Both segments open with a tag, the second with two in a row, and the frames must continue across
// the boundary. Each AAC frame decodes to 1024 samples per channel, so an exact total shows that
// none was lost.
TEST_F(Decode, AdtsWithId3TagsAcrossSegments) {
  const auto& f = *stereo;
  size_t half = f.size() / 2;
  std::vector<std::string> first(f.begin(), f.begin() + static_cast<long>(half)), second(f.begin() + static_cast<long>(half), f.end());
  auto run = decode({id3(40) + adts_stream(first), id3(40) + id3(3) + adts_stream(second)});
  EXPECT_EQ(run.result, "");
  EXPECT_TRUE(run.played);
  EXPECT_EQ(run.rate, 44100u);
  EXPECT_EQ(run.frames, f.size() * 1024);
}

// With CRC the payload starts two bytes later, after a 9-byte header. The mono stream must arrive
// as equal left and right values, still 1024 pairs per AAC frame.
TEST_F(Decode, AdtsWithCrcAndMono) {
  auto crc = decode({adts_stream(*stereo, 4, 2, /*crc=*/true)});
  EXPECT_EQ(crc.result, "");
  EXPECT_EQ(crc.frames, stereo->size() * 1024);
  auto mono_run = decode({adts_stream(*mono, 4, 1)});
  EXPECT_EQ(mono_run.result, "");
  EXPECT_TRUE(mono_run.left_equals_right);
  EXPECT_EQ(mono_run.frames, mono->size() * 1024);
}

// Each table entry changes one header field of the stream's first frame: profile, sampling index,
// channel configuration or block count.
TEST_F(Decode, AdtsHeaderRefusals) {
  const std::string& p = (*stereo)[0];
  struct Case {
    std::string header;
    const char* reason;
  };
  const Case cases[] = {
      {adts_header(p.size(), 4, 2, false, /*profile=*/0), "audio_format_unsupported"},
      {adts_header(p.size(), 4, 2, false, /*profile=*/2), "audio_format_unsupported"},
      {adts_header(p.size(), 13, 2), "audio_format_unsupported"},
      {adts_header(p.size(), 4, 0), "audio_format_unsupported"},
      {adts_header(p.size(), 4, 3), "audio_format_unsupported"},
      {adts_header(p.size(), 4, 2, false, 1, /*blocks=*/1), "audio_format_unsupported"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode({c.header + p}).result, c.reason);
  // A frame length shorter than its header.
  std::string short_frame = adts_header(0, 4, 2);
  // Rewrites the length to 6, one less than the 7-byte header: byte 3 loses its two length bits,
  // byte 4 is 0 and the low three bits go into byte 5. A valid frame comes first, so the refusal
  // happens in mid-stream.
  short_frame[4] = 0;
  short_frame[5] = static_cast<char>((6 << 5) | 0x1F);
  short_frame[3] = static_cast<char>(short_frame[3] & 0xFC);
  EXPECT_EQ(decode({adts_stream({p}) + short_frame}).result, "decode_failed");
}

// The decoder is configured from the first header, so a later frame with another sampling index (3
// after 4) or channel count (1 after 2) is refused.
TEST_F(Decode, AdtsParameterChangeAfterTheFirstFrame) {
  const auto& f = *stereo;
  auto run = decode({adts_stream({f[0], f[1], f[2]}) + adts_stream({f[3]}, 3, 2)});
  EXPECT_EQ(run.result, "audio_format_unsupported");
  auto channels = decode({adts_stream({f[0], f[1], f[2]}) + adts_stream({f[3]}, 4, 1)});
  EXPECT_EQ(channels.result, "audio_format_unsupported");
}

// The tag limit counts the body without its 10-byte header: exactly `kMaxId3Tag` passes, one byte
// more fails. A stream may end between frames, but not inside a header or a tag.
TEST_F(Decode, Id3LimitsAndTornEnds) {
  const auto& f = *stereo;
  std::string start = adts_stream({f[0], f[1]});
  EXPECT_EQ(decode({start, id3(1048576) + adts_stream({f[2]})}).result, "");
  EXPECT_EQ(decode({start, id3(1048577) + adts_stream({f[2]})}).result, "response_too_large");
  EXPECT_EQ(decode({start, id3(10, /*bad_byte=*/true)}).result, "decode_failed");
  EXPECT_EQ(decode({start + "\xFF\xF1"}).result, "decode_failed");  // two stray bytes
  // The tag announces 64 bytes and only 5 follow. The explicit length of 10 keeps the zero bytes
  // of the literal.
  EXPECT_EQ(decode({start, std::string("ID3\x04\0\0\0\0\0\x40", 10) + "short"}).result, "decode_failed");
  EXPECT_EQ(decode({start}).result, "");
}

// Bytes that are neither ADTS nor a tag go to FFmpeg's demuxer as MP4, which finds no stream in
// them; `played` stays false because no audio was written.
TEST_F(Decode, NotAStreamOfAnyKnownContainer) {
  auto run = decode({std::string(5000, '\x01')});
  EXPECT_EQ(run.result, "audio_format_unsupported");
  EXPECT_FALSE(run.played);
}

// A codec of "MP3" decides by itself; for "AAC" the bytes decide, and whatever is not recognised
// as ADTS falls to mp4.
TEST(ChooseContainer, Table) {
  struct Case {
    std::string codec;
    std::string chunk;
    Container want;
  };
  const std::string adts = "\xFF\xF1\x50\x80";
  // 0xF1 and 0xF9 differ in the ID bit and both have zero layer bits, while 0xF3 has a layer bit
  // set. The cut tag keeps 25 of its 30 bytes, so what follows it is unknown. The "ftyp" literal
  // is split because the f would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"MP3", adts, Container::mp3},
      {"AAC", adts, Container::adts},
      {"AAC", "\xFF\xF9", Container::adts},  // MPEG-2 ID bit
      {"AAC", id3(20) + adts, Container::adts},
      {"AAC", id3(20) + id3(5) + adts, Container::adts},
      {"AAC", id3(20).substr(0, 25) , Container::mp4},     // the tag runs past the chunk
      {"AAC", id3(20, true) + adts, Container::mp4},
      {"AAC", std::string("\0\0\0\x18" "ftypiso6", 12), Container::mp4},
      {"AAC", "\xFF", Container::mp4},
      {"AAC", "\xFF\xF3", Container::mp4},  // MPEG audio layer 1, not ADTS
  };
  for (const auto& c : cases) EXPECT_EQ(choose_container(c.codec, c.chunk), c.want) << c.chunk.size();
}

TEST(Adts, HeaderFieldsAndConfig) {
  auto h = adts_header(100, 4, 2);
  auto parsed = parse_adts_header(reinterpret_cast<const uint8_t*>(h.data()));
  EXPECT_TRUE(parsed.sync_ok);
  EXPECT_EQ(parsed.profile, 1);
  EXPECT_EQ(parsed.sampling_index, 4);
  EXPECT_EQ(parsed.channel_config, 2);
  EXPECT_EQ(parsed.frame_length, 107u);
  EXPECT_EQ(parsed.header_length(), 7u);
  // The config packs 5 bits of object type (2, the profile plus one), 4 of sampling index, 4 of
  // channels and 3 zero bits: 00010 0100 0010 000 is 0x12 0x10.
  EXPECT_EQ(audio_specific_config(4, 2), (std::array<uint8_t, 2>{0x12, 0x10}));
  EXPECT_EQ(audio_specific_config(3, 1), (std::array<uint8_t, 2>{0x11, 0x88}));
  EXPECT_EQ(adts_sample_rate(12), 7350u);
}

// ---- conversion of decoded frames ----------------------------------------------------------------

struct FrameOf {
  // Owned by this object and freed with it; the samples are left for the test to fill.
  AVFrame* f = av_frame_alloc();
  FrameOf(AVSampleFormat fmt, int channels, int rate, int samples) {
    f->format = fmt;
    f->sample_rate = rate;
    f->nb_samples = samples;
    av_channel_layout_default(&f->ch_layout, channels);
    av_frame_get_buffer(f, 0);
  }
  ~FrameOf() { av_frame_free(&f); }
};

TEST(ConvertToStereo, SampleFormats) {
  {
    FrameOf u8(AV_SAMPLE_FMT_U8, 1, 8000, 2);
    // Unsigned 8-bit audio is centred on 128: (0 - 128) / 128 is -1 and (192 - 128) / 128 is 0.5.
    // Each mono value appears twice.
    u8.f->data[0][0] = 0;
    u8.f->data[0][1] = 192;
    auto out = convert_to_stereo_f32(*u8.f);
    EXPECT_EQ(out->values, (std::vector<float>{-1.0f, -1.0f, 0.5f, 0.5f}));
  }
  {
    FrameOf s16(AV_SAMPLE_FMT_S16P, 2, 44100, 1);
    // Planar formats hold one channel per `data` entry; packed ones, as in the next block,
    // interleave them in data[0].
    reinterpret_cast<int16_t*>(s16.f->data[0])[0] = -32768;
    reinterpret_cast<int16_t*>(s16.f->data[1])[0] = 16384;
    EXPECT_EQ(convert_to_stereo_f32(*s16.f)->values, (std::vector<float>{-1.0f, 0.5f}));
  }
  {
    FrameOf s32(AV_SAMPLE_FMT_S32, 2, 48000, 1);
    reinterpret_cast<int32_t*>(s32.f->data[0])[0] = INT32_MIN;
    reinterpret_cast<int32_t*>(s32.f->data[0])[1] = 1073741824;
    EXPECT_EQ(convert_to_stereo_f32(*s32.f)->values, (std::vector<float>{-1.0f, 0.5f}));
  }
  {
    FrameOf dbl(AV_SAMPLE_FMT_DBLP, 1, 192000, 1);
    reinterpret_cast<double*>(dbl.f->data[0])[0] = 0.25;
    auto out = convert_to_stereo_f32(*dbl.f);
    EXPECT_EQ(out->rate, 192000u);
    EXPECT_EQ(out->values, (std::vector<float>{0.25f, 0.25f}));
  }
  {
    FrameOf flt(AV_SAMPLE_FMT_FLT, 2, 22050, 1);
    reinterpret_cast<float*>(flt.f->data[0])[0] = 3.0f;  // held later, by the writer
    reinterpret_cast<float*>(flt.f->data[0])[1] = -0.5f;
    EXPECT_EQ(convert_to_stereo_f32(*flt.f)->values, (std::vector<float>{3.0f, -0.5f}));
  }
}

TEST(ConvertToStereo, ReusedBufferTakesEachFrameWhole) {
  // The decoder converts every frame into one buffer: each conversion must leave exactly that frame.
  std::vector<float> values;
  // The largest frame goes first, so the later, shorter ones would show values left over from it:
  // the buffer must go from 2048 values to 6, then to 4.
  FrameOf planar(AV_SAMPLE_FMT_FLTP, 2, 44100, 1024);
  for (int i = 0; i < 1024; ++i) {
    reinterpret_cast<float*>(planar.f->data[0])[i] = i / 1024.0f;
    reinterpret_cast<float*>(planar.f->data[1])[i] = -i / 1024.0f;
  }
  ASSERT_EQ(convert_to_stereo_f32(*planar.f, values).reason(), "");
  ASSERT_EQ(values.size(), 2048u);
  for (int i = 0; i < 1024; ++i) {
    EXPECT_EQ(values[2 * i], i / 1024.0f) << i;
    EXPECT_EQ(values[2 * i + 1], -i / 1024.0f) << i;
  }
  FrameOf packed(AV_SAMPLE_FMT_S16, 2, 44100, 3);
  const int16_t pairs[6] = {16384, -16384, 8192, -8192, 0, 32767};
  std::memcpy(packed.f->data[0], pairs, sizeof pairs);
  ASSERT_EQ(convert_to_stereo_f32(*packed.f, values).reason(), "");
  // The divisor is 32768 on both sides of zero, so 32767 stays just below 1.
  EXPECT_EQ(values, (std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f, 0.0f, 32767 / 32768.0f}));
  FrameOf mono(AV_SAMPLE_FMT_S16, 1, 8000, 2);
  const int16_t samples[2] = {-16384, 16384};
  std::memcpy(mono.f->data[0], samples, sizeof samples);
  ASSERT_EQ(convert_to_stereo_f32(*mono.f, values).reason(), "");
  EXPECT_EQ(values, (std::vector<float>{-0.5f, -0.5f, 0.5f, 0.5f}));
}

// One step outside each rate limit, and one channel too many.
TEST(ConvertToStereo, Refusals) {
  FrameOf slow(AV_SAMPLE_FMT_FLT, 2, 7999, 1);
  EXPECT_EQ(convert_to_stereo_f32(*slow.f).reason(), "audio_format_unsupported");
  FrameOf fast(AV_SAMPLE_FMT_FLT, 2, 192001, 1);
  EXPECT_EQ(convert_to_stereo_f32(*fast.f).reason(), "audio_format_unsupported");
  FrameOf three(AV_SAMPLE_FMT_FLT, 3, 44100, 1);
  EXPECT_EQ(convert_to_stereo_f32(*three.f).reason(), "audio_format_unsupported");
}

}  // namespace
}  // namespace vel::soundcloud
