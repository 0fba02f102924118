// Whether a seek can be served from the packets already in memory (history followed by queue), and
// where it lands. A seek served this way costs no request and no demuxer seek.
#pragma once

#include "packet_queue.h"

namespace tube {

// A forward seek that would land at most this many seconds past where it started (the keyframe in
// memory, or the first video packet after a network seek) lands on the target itself instead.
constexpr double kShortForwardSeek = 0.5;

struct BufferSeekPlan {
  bool ok = false;
  int video_split = 0;  // k: first entry of the new video queue (a keyframe)
  int audio_split = 0;  // j: first entry of the new audio queue
  double landing = 0;   // w
};

// t: the target, p: the clock position when the seek came.
BufferSeekPlan plan_buffer_seek(PacketQueue& vhist, PacketQueue& vq, PacketQueue& ahist, PacketQueue& aq, double t,
                                double p);

}  // namespace tube
