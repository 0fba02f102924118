#include "feed/ts_start.h"

#include <algorithm>
#include <limits>

namespace mvw {
namespace {

constexpr size_t kPacket = 188;
constexpr int64_t kPtsWrap = int64_t{1} << 33;

// The 13-bit PID of a table entry or a packet header at `p`.
int pidAt(const unsigned char* p) { return ((p[0] & 0x1f) << 8) | p[1]; }

}  // namespace

void TsStartProbe::feed(const char* data, size_t size) {
  while (size > 0 && wanted()) {
    if (carry_.empty() && static_cast<unsigned char>(*data) != 0x47) {
      // Out of step: look for the next sync byte.
      ++data, --size, ++seen_;
      continue;
    }
    if (carry_.empty() && size >= kPacket) {
      packet(reinterpret_cast<const unsigned char*>(data));
      data += kPacket, size -= kPacket, seen_ += kPacket;
      continue;
    }
    const size_t take = std::min(size, kPacket - carry_.size());
    carry_.append(data, take);
    data += take, size -= take, seen_ += take;
    if (carry_.size() == kPacket) {
      packet(reinterpret_cast<const unsigned char*>(carry_.data()));
      carry_.clear();
    }
  }
}

void TsStartProbe::packet(const unsigned char* p) {
  const bool unitStart = (p[1] & 0x40) != 0;
  const int pid = pidAt(p + 1);
  const int control = (p[3] >> 4) & 3;
  if (!unitStart || (control & 1) == 0) return;  // only the first packet of a unit, with a payload
  size_t at = 4;
  if (control == 3) at += 1 + static_cast<size_t>(p[4]);
  if (at >= kPacket) return;
  const unsigned char* payload = p + at;
  const size_t size = kPacket - at;

  if (pid == 0 || pid == pmtPid_) {
    // A section behind its pointer field.
    const size_t start = 1 + static_cast<size_t>(payload[0]);
    if (start < size) section(payload + start, size - start, pid != 0);
    return;
  }
  const bool video = pid == videoPid_ && !videoPts_;
  const bool audio = pid == audioPid_ && !audioPts_;
  if (!video && !audio) return;
  // A PES header: start code, stream id, length, two flag bytes, header length, then the PTS.
  if (size < 14 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1) return;
  if ((payload[7] & 0x80) == 0) return;  // no PTS in this header
  const unsigned char* t = payload + 9;
  const int64_t pts = (static_cast<int64_t>(t[0] & 0x0e) << 29) | (static_cast<int64_t>(t[1]) << 22) |
                      (static_cast<int64_t>(t[2] & 0xfe) << 14) | (static_cast<int64_t>(t[3]) << 7) |
                      (static_cast<int64_t>(t[4]) >> 1);
  (video ? videoPts_ : audioPts_) = pts;
  done_ = videoPts_ && audioPts_;
}

void TsStartProbe::section(const unsigned char* s, size_t size, bool pmt) {
  if (size < 3) return;
  const size_t length = ((s[1] & 0x0f) << 8) | s[2];
  // A section longer than what this packet holds is not read: its tables are small.
  if (length < 9 || 3 + length > size) return;
  const size_t end = 3 + length - 4;  // before the CRC
  if (!pmt) {
    if (s[0] != 0x00) return;
    for (size_t i = 8; i + 4 <= end; i += 4) {
      const int program = (s[i] << 8) | s[i + 1];
      if (program != 0) {
        pmtPid_ = pidAt(s + i + 2);
        return;
      }
    }
    return;
  }
  if (s[0] != 0x02 || length < 13) return;
  const size_t infoLength = ((s[10] & 0x0f) << 8) | s[11];
  for (size_t i = 12 + infoLength; i + 5 <= end;) {
    const unsigned type = s[i];
    const int pid = pidAt(s + i + 1);
    const size_t esInfo = ((s[i + 3] & 0x0f) << 8) | s[i + 4];
    if (type == 0x1b && videoPid_ < 0) videoPid_ = pid;                     // H.264
    if ((type == 0x0f || type == 0x11) && audioPid_ < 0) audioPid_ = pid;  // AAC (ADTS, LATM)
    i += 5 + esInfo;
  }
}

std::optional<int64_t> TsStartProbe::videoLeadMs() const {
  if (!videoPts_ || !audioPts_) return std::nullopt;
  // Time stamps wrap at 2^33; the two starts lie close together.
  int64_t diff = (*videoPts_ - *audioPts_) % kPtsWrap;
  if (diff >= kPtsWrap / 2) diff -= kPtsWrap;
  if (diff < -kPtsWrap / 2) diff += kPtsWrap;
  // 90 ticks a millisecond, rounded to the nearest.
  return diff >= 0 ? (diff + 45) / 90 : -((-diff + 45) / 90);
}

int64_t shownStartMs(int64_t startMs, int64_t videoLeadMs) {
  int64_t shown;
  if (__builtin_add_overflow(startMs, videoLeadMs, &shown)) {
    shown = videoLeadMs > 0 ? std::numeric_limits<int64_t>::max() : 0;
  }
  return shown < 0 ? 0 : shown;
}

}  // namespace mvw
