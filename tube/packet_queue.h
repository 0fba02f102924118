// Packet queues and histories. The demuxers file packets into a queue stamped with the session's
// serial; the decoders move what they took into a history, so that a seek near the position can be
// served from memory by splitting history and queue at a keyframe and restamping the rest.
// Not thread-safe: every function runs under the engine's state lock.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/packet.h>
}

namespace tube {

constexpr int kQueueCapacity = 4096;
constexpr double kEmptyHighest = -1e9;
constexpr int64_t kHistoryMaxBytes = 8 * 1024 * 1024;
constexpr double kHistoryMaxSpan = 12.0;

struct PacketEntry {
  AVPacket* packet = nullptr;  // owned
  int32_t serial = 0;
  double time = -1;  // seconds, -1 when the packet has none
};

struct PacketQueue {
  PacketEntry* entries = nullptr;  // kQueueCapacity slots, or null before open / after close
  int head = 0;
  int count = 0;
  int64_t bytes = 0;
  double highest = kEmptyHighest;
  bool end = false;  // the source has no more packets
};

// Allocates the entry array (empty queue). Returns false when out of memory.
bool q_alloc(PacketQueue& q);
// Frees every packet and the entry array.
void q_free(PacketQueue& q);
// Frees every packet: head, count, bytes 0, highest -1e9, end cleared.
void q_flush(PacketQueue& q);
// Appends (packet, serial, time); a full queue (or one without entries) frees the packet instead.
// Returns whether it was filed.
bool q_put(PacketQueue& q, AVPacket* packet, int32_t serial, double time);
// Removes the head entry into `out`. Returns false when empty.
bool q_pop(PacketQueue& q, PacketEntry& out);
// The i-th entry of the queue, oldest first.
PacketEntry& q_at(PacketQueue& q, int i);

// Appends to a history with serial 0 after evicting the oldest entries while it is full, holds
// more than 8 MiB, or the new and oldest times (both >= 0) lie more than 12 s apart either way.
void hist_push(PacketQueue& hist, AVPacket* packet, double time);

// The i-th entry of history followed by queue, oldest first.
PacketEntry& c_at(PacketQueue& hist, PacketQueue& q, int i);

// Splits history+queue at index k: entries before k form the new history, the rest the new queue,
// all restamped with `serial`. The queue keeps its end flag; the history's is cleared.
// Returns false (nothing changed) when out of memory.
bool split_locked(PacketQueue& hist, PacketQueue& q, int k, int32_t serial);

}  // namespace tube
