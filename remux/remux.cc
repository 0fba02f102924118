// vel-mv-remux: joins one H.264 video input and one AAC audio input, read through the worker's
// two input channels (descriptors 3 and 4), into one MPEG transport stream on standard output,
// copying packets without decoding and starting at an optional offset in milliseconds.
//
// Single-threaded by design: the two demuxers take turns on their channels, each exchange a
// complete request and reply, so the worker's side needs no ordering between the channels.
// Exit status: 0 both inputs copied (or --build-info written), 1 any failure, 2 offset out of range.
#include <csignal>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "container.h"
#include "fd_io.h"
#include "ffmpeg_alloc_cap.h"
#include "ffmpeg_compat.h"
#include "guarded_input.h"
#include "input_channel.h"
#include "packet_timing.h"
#include "start_offset.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

constexpr char kBuildInfo[] = "VEL MV remux 2.0.2 ARM64 H264/AAC packet copy; no encoders\n";
static_assert(sizeof kBuildInfo - 1 == 59);

constexpr int kIoBufferBytes = 32'768;
constexpr int64_t kProbeBytes = 1'048'576;
constexpr int64_t kAnalyzeMicroseconds = 2'000'000;

// One per input, set up before anything else runs: video on 3, audio on 4.
remux::InputCursor cursors[2] = {{3, 0, -1}, {4, 0, -1}};

struct Input {
  AVFormatContext* demuxer = nullptr;
  AVIOContext* io = nullptr;  // ours to free: custom I/O is not freed with the demuxer
  // What the demuxer reads: io through the box guard (guarded_input.h), ours to free as well.
  AVIOContext* guarded = nullptr;
  int stream = -1;
  AVPacket* packet = nullptr;
  bool held = false;   // packet holds a packet of the chosen stream, waiting to be written
  bool ended = false;  // the input gives no more packets
};

Input inputs[2];
AVFormatContext* muxer = nullptr;
AVIOContext* output_io = nullptr;

int wr(void*, VEL_AVIO_WRITE_BUF buf, int size) {
  if (size < 0) return AVERROR(EINVAL);
  // Plain write(2): a reader of the output that has gone ends the program by SIGPIPE.
  if (!vel::write_all(STDOUT_FILENO, buf, static_cast<size_t>(size))) return AVERROR(EPIPE);
  return size;
}

void free_io(AVIOContext** io) {
  if (*io == nullptr) return;
  av_freep(&(*io)->buffer);  // FFmpeg may have replaced the buffer we gave it
  avio_context_free(io);
}

void clean_up() {
  for (Input& in : inputs) {
    av_packet_free(&in.packet);
    avformat_close_input(&in.demuxer);
    vel::close_guarded_input(&in.guarded);
    free_io(&in.io);
  }
  avformat_free_context(muxer);
  muxer = nullptr;
  free_io(&output_io);
}

// Reads the first bytes of an input into the I/O buffer, tells whether they begin an MP4 file and
// goes back to the start, which the bytes in the buffer make free of channel requests. False when
// the read fails: like a failed probe, that fails the opening.
bool read_head(AVIOContext* io, bool* mp4) {
  uint8_t head[remux::kContainerHeadBytes];
  const int got = avio_read(io, head, sizeof head);
  if (got <= 0 || io->error < 0) return false;
  *mp4 = remux::begins_with_mp4_file_type(head, static_cast<size_t>(got));
  return avio_seek(io, 0, SEEK_SET) == 0;
}

bool open_input(int index, int64_t offset_ms) {
  Input& in = inputs[index];
  in.demuxer = avformat_alloc_context();
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
  if (buffer != nullptr) {
    in.io = avio_alloc_context(buffer, kIoBufferBytes, 0, &cursors[index], remux::rd, nullptr,
                               remux::sk);
    if (in.io == nullptr) av_free(buffer);
  }
  if (in.io != nullptr) {
    in.io->seekable = AVIO_SEEKABLE_NORMAL;
    in.guarded = vel::open_guarded_input(in.io, false);
  }
  in.packet = av_packet_alloc();
  if (in.demuxer == nullptr || in.guarded == nullptr || in.packet == nullptr) return false;

  in.demuxer->probesize = kProbeBytes;
  in.demuxer->max_analyze_duration = kAnalyzeMicroseconds;
  // An MP4 input goes to the MP4 demuxer without probing and without the stream-info pass
  // (container.h); any other input is probed and analysed.
  bool mp4 = false;
  if (!read_head(in.guarded, &mp4)) return false;
  const AVInputFormat* format = mp4 ? av_find_input_format("mov") : nullptr;
  // On failure the demuxer is freed and the pointer cleared; the I/O stays ours.
  if (vel::open_guarded_demuxer(&in.demuxer, in.guarded, nullptr, format) < 0) return false;
  if (!mp4 && avformat_find_stream_info(in.demuxer, nullptr) < 0) return false;

  const AVMediaType type = index == 0 ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
  const AVCodecID codec = index == 0 ? AV_CODEC_ID_H264 : AV_CODEC_ID_AAC;
  in.stream = av_find_best_stream(in.demuxer, type, -1, -1, nullptr, 0);
  if (in.stream < 0) return false;
  if (in.demuxer->streams[in.stream]->codecpar->codec_id != codec) return false;

  if (offset_ms != 0 &&
      avformat_seek_file(in.demuxer, -1, INT64_MIN, offset_ms * 1000, INT64_MAX, 0) < 0) {
    return false;
  }
  return true;
}

bool set_up_output() {
  if (avformat_alloc_output_context2(&muxer, nullptr, "mpegts", nullptr) < 0 || muxer == nullptr) {
    return false;
  }
  for (Input& in : inputs) {
    const AVStream* source = in.demuxer->streams[in.stream];
    AVStream* stream = avformat_new_stream(muxer, nullptr);
    if (stream == nullptr || avcodec_parameters_copy(stream->codecpar, source->codecpar) < 0) {
      return false;
    }
    stream->codecpar->codec_tag = 0;
    stream->time_base = source->time_base;
  }
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
  if (buffer == nullptr) return false;
  output_io = avio_alloc_context(buffer, kIoBufferBytes, 1, nullptr, nullptr, wr, nullptr);
  if (output_io == nullptr) {
    av_free(buffer);
    return false;
  }
  muxer->pb = output_io;
  muxer->max_delay = 0;
  muxer->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_FLUSH_PACKETS;

  AVDictionary* options = nullptr;
  av_dict_set(&options, "mpegts_flags", "+resend_headers", 0);
  av_dict_set(&options, "mpegts_copyts", "1", 0);
  const int result = avformat_write_header(muxer, &options);
  av_dict_free(&options);
  return result >= 0;
}

// Reads until a packet of the chosen stream arrives; any failure ends the input for good, so a
// channel that breaks mid-stream costs only that input.
void fill(Input& in) {
  if (in.held || in.ended) return;
  while (av_read_frame(in.demuxer, in.packet) >= 0) {
    if (in.guarded->error < 0 || in.io->error < 0) {
      // The channel failed while this packet was being read, so the packet may be cut short
      // (demuxers hand out what they got). Writing it would corrupt the stream or fail the
      // muxer; the failed read ends this input here instead.
      av_packet_unref(in.packet);
      break;
    }
    if (in.packet->stream_index == in.stream) {
      in.held = true;
      return;
    }
    av_packet_unref(in.packet);
  }
  in.ended = true;
}

// Returns false when a packet write fails.
bool copy_packets(int64_t offset_ms) {
  for (;;) {
    fill(inputs[0]);
    fill(inputs[1]);
    int next;
    if (inputs[0].held && inputs[1].held) {
      const AVStream* video = inputs[0].demuxer->streams[inputs[0].stream];
      const AVStream* audio = inputs[1].demuxer->streams[inputs[1].stream];
      next = remux::audio_goes_next(inputs[0].packet->dts, video->time_base, inputs[1].packet->dts,
                                    audio->time_base)
                 ? 1
                 : 0;
    } else if (inputs[0].held) {
      next = 0;
    } else if (inputs[1].held) {
      next = 1;
    } else {
      return true;
    }
    Input& in = inputs[next];
    AVPacket* packet = in.packet;
    const AVRational in_time_base = in.demuxer->streams[in.stream]->time_base;
    remux::shift_packet_times(packet, offset_ms, in_time_base);
    av_packet_rescale_ts(packet, in_time_base, muxer->streams[next]->time_base);
    packet->stream_index = next;
    packet->pos = -1;
    const int result = av_interleaved_write_frame(muxer, packet);
    av_packet_unref(packet);  // the muxer takes its own reference; release ours either way
    in.held = false;
    if (result < 0) return false;
  }
}

int run(int64_t offset_ms) {
  if (!open_input(0, offset_ms) || !open_input(1, offset_ms)) return 1;
  if (!set_up_output()) return 1;
  if (!copy_packets(offset_ms)) return 1;
  av_write_trailer(muxer);
  avio_flush(output_io);
  return 0;
}

int bridge_main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--build-info") == 0) {
    return vel::write_all(STDOUT_FILENO, kBuildInfo, sizeof kBuildInfo - 1) ? 0 : 1;
  }
  std::signal(SIGPIPE, SIG_DFL);
  av_log_set_level(AV_LOG_ERROR);
  vel::cap_ffmpeg_allocations();
  const int64_t offset_ms = remux::parse_start_offset(argc > 1 ? argv[1] : nullptr);
  if (!remux::start_offset_in_range(offset_ms)) return 2;

  const int status = run(offset_ms);
  clean_up();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Everything is written with write(2), nothing through stdio, so nothing is left to flush. Leaving
  // with _exit skips the exit-time clean-up of the hundred-odd libraries FFmpeg brings in, which
  // would touch pages of their code and data for nothing: on this machine that alone raised the
  // bridge's peak memory by about 2 MiB.
  _exit(bridge_main(argc, argv));
}
