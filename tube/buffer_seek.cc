#include "buffer_seek.h"

namespace tube {

BufferSeekPlan plan_buffer_seek(PacketQueue& vhist, PacketQueue& vq, PacketQueue& ahist, PacketQueue& aq, double t,
                                double p) {
  BufferSeekPlan plan;
  int vtotal = vhist.count + vq.count;
  if (vtotal == 0 || !(vq.end || vq.highest >= t + 1)) return plan;
  int k = -1;
  for (int i = 0; i < vtotal; i++) {
    const PacketEntry& e = c_at(vhist, vq, i);
    bool key = e.packet && (e.packet->flags & AV_PKT_FLAG_KEY);
    if (key && e.time >= 0 && e.time <= t + 0.001) k = i;
  }
  if (k < 0) return plan;
  double key_time = c_at(vhist, vq, k).time;
  if (key_time < t - 8) return plan;
  double w = (p < t && key_time <= p + 0.5) ? t : key_time;

  int atotal = ahist.count + aq.count;
  if (atotal == 0 || !(aq.end || aq.highest >= w + 1)) return plan;
  int j = -1;
  for (int i = 0; i < atotal; i++) {
    double time = c_at(ahist, aq, i).time;
    if (time >= 0 && time <= w + 0.001) j = i;
  }
  if (j < 0) {
    if (c_at(ahist, aq, 0).time <= w + 0.05) {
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
