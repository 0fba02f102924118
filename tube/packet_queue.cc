/*
 * Keeps packets in fixed rings, each with a running byte total and a highest time. A packet's
 * ownership moves with its entry: q_put takes it and frees what it cannot file, and q_pop passes
 * it to the caller. Histories evict through q_pop, while split_locked moves the entries of both
 * rings into new arrays.
 */
#include "packet_queue.h"

#include <cmath>
#include <new>

namespace tube {

bool q_alloc(PacketQueue& q) {
  q_free(q);
  q.entries = new (std::nothrow) PacketEntry[kQueueCapacity];
  q.head = q.count = 0;
  q.bytes = 0;
  q.highest = kEmptyHighest;
  q.end = false;
  return q.entries != nullptr;
}

void q_free(PacketQueue& q) {
  q_flush(q);
  delete[] q.entries;
  q.entries = nullptr;
}

void q_flush(PacketQueue& q) {
  if (q.entries) {
    for (int i = 0; i < q.count; i++) av_packet_free(&q_at(q, i).packet);
  }
  q.head = q.count = 0;
  q.bytes = 0;
  q.highest = kEmptyHighest;
  q.end = false;
}

// Wraps past the end of the array: with head 4090, entry 10 is in slot 4100 % 4096 = 4.
PacketEntry& q_at(PacketQueue& q, int i) { return q.entries[(q.head + i) % kQueueCapacity]; }

bool q_put(PacketQueue& q, AVPacket* packet, int32_t serial, double time) {
  if (!q.entries || q.count >= kQueueCapacity) {
    av_packet_free(&packet);
    return false;
  }
  q_at(q, q.count) = PacketEntry{packet, serial, time};
  // Later pops do not lower this until the ring is empty.
  if (q.count == 0 || time > q.highest) q.highest = time;
  q.count++;
  q.bytes += packet ? packet->size : 0;
  return true;
}

bool q_pop(PacketQueue& q, PacketEntry& out) {
  if (!q.entries || q.count == 0) return false;
  PacketEntry& e = q_at(q, 0);
  out = e;
  e = PacketEntry{};
  q.head = (q.head + 1) % kQueueCapacity;
  q.count--;
  q.bytes -= out.packet ? out.packet->size : 0;
  if (q.count == 0) q.highest = kEmptyHighest;
  return true;
}

void hist_push(PacketQueue& hist, AVPacket* packet, double time) {
  if (!hist.entries) {
    av_packet_free(&packet);
    return;
  }
  while (hist.count > 0) {
    const PacketEntry& oldest = q_at(hist, 0);
    bool too_long = time >= 0 && oldest.time >= 0 && std::fabs(time - oldest.time) > kHistoryMaxSpan;
    if (hist.count < kQueueCapacity && hist.bytes <= kHistoryMaxBytes && !too_long) break;
    PacketEntry dropped;
    q_pop(hist, dropped);
    av_packet_free(&dropped.packet);
  }
  // The highest time of a history is the highest of what it still holds.
  q_put(hist, packet, 0, time);
  if (hist.count == 1) hist.highest = time;
}

PacketEntry& c_at(PacketQueue& hist, PacketQueue& q, int i) {
  return i < hist.count ? q_at(hist, i) : q_at(q, i - hist.count);
}

bool split_locked(PacketQueue& hist, PacketQueue& q, int k, int32_t serial) {
  PacketQueue nh, nq;
  // Both arrays are allocated before any packet moves, so a failure leaves the old rings
  // untouched.
  if (!q_alloc(nh) || !q_alloc(nq)) {
    q_free(nh);
    q_free(nq);
    return false;
  }
  int total = hist.count + q.count;
  for (int i = 0; i < total; i++) {
    PacketEntry& e = c_at(hist, q, i);
    q_put(i < k ? nh : nq, e.packet, serial, e.time);
    e.packet = nullptr;
  }
  nq.end = q.end;
  // Only the arrays are deleted, since their packets now belong to the new rings. The assignments
  // below hand over the new arrays without copying entries.
  delete[] hist.entries;
  delete[] q.entries;
  hist = nh;
  q = nq;
  return true;
}

}  // namespace tube
