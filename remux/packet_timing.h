// The two time decisions of the copy loop: which input's packet goes out next, and how a packet's
// time stamps move so that the chosen start offset becomes time 0.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/rational.h>
}

namespace remux {

// True when the held audio packet is written before the held video packet: only when the video
// packet's decode time is later. On equal decode times video goes first, so a player that starts
// on the video key frame finds it ahead of the audio it belongs with.
bool audio_goes_next(int64_t video_dts, AVRational video_time_base, int64_t audio_dts,
                   AVRational audio_time_base);

// Takes the start offset (ms) off the packet's presentation and decode times, each only when set.
// Packets before the start point keep negative times; the muxer shifts the whole stream so its
// earliest decode time is 0. Subtraction saturates instead of overflowing on hostile stamps.
void shift_packet_times(AVPacket* packet, int64_t offset_ms, AVRational time_base);

}  // namespace remux
