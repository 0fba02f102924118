#include "buffer_seek.h"

namespace tube {
namespace {

// The queues must reach this far past the landing (or have ended) for the seek to play on from
// memory, and the keyframe may lie at most kMaxKeyframeBefore before the target.
constexpr double kReachPast = 1.0;
constexpr double kMaxKeyframeBefore = 8.0;
// A keyframe this little past the target still counts as at it.
constexpr double kAtTarget = 0.001;
// The first audio packet may start this far past the landing.
constexpr double kAudioStartSlack = 0.05;

}  // namespace

BufferSeekPlan plan_buffer_seek(PacketQueue& vhist, PacketQueue& vq, PacketQueue& ahist, PacketQueue& aq, double t,
                                double p) {
  BufferSeekPlan plan;
  int vtotal = vhist.count + vq.count;
  if (vtotal == 0 || !(vq.end || vq.highest >= t + kReachPast)) return plan;
  int k = -1;
  for (int i = 0; i < vtotal; i++) {
    const PacketEntry& e = c_at(vhist, vq, i);
    bool key = e.packet && (e.packet->flags & AV_PKT_FLAG_KEY);
    if (key && e.time >= 0 && e.time <= t + kAtTarget) k = i;
  }
  if (k < 0) return plan;
  double key_time = c_at(vhist, vq, k).time;
  if (key_time < t - kMaxKeyframeBefore) return plan;
  double w = (p < t && key_time <= p + kShortForwardSeek) ? t : key_time;

  int atotal = ahist.count + aq.count;
  if (atotal == 0 || !(aq.end || aq.highest >= w + kReachPast)) return plan;
  int j = -1;
  for (int i = 0; i < atotal; i++) {
    double time = c_at(ahist, aq, i).time;
    if (time >= 0 && time <= w + kAtTarget) j = i;
  }
  if (j < 0) {
    if (c_at(ahist, aq, 0).time <= w + kAudioStartSlack) {
      j = 0;
    } else {
      return plan;
    }
  }
  plan.ok = true;
  plan.video_split = k;
  plan.audio_split = j;
  plan.landing = w;
  return plan;
}

}  // namespace tube
