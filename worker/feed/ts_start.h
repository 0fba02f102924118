// Where a split-stream feed really starts: the media time of the first picture the player shows.
//
// The stream-copy bridge starts each input at the sought position, but a video can only start at a
// keyframe, so the first picture is the keyframe before the position (up to a keyframe interval, often
// seconds, earlier), while the sound starts at the position itself. The bridge shifts both by the same
// amount, so the distance between the first video and the first audio time stamp of the transport
// stream it writes is the distance between that keyframe and the position. `TsStartProbe` reads the
// start of the stream as it passes to the player (PAT, PMT, the first PES header of the first H.264 and
// the first AAC stream) and gives that distance; nothing of the stream is held beyond one packet.
//
// The answer is exact to the length of one audio frame (the sound's first frame is the one nearest the
// position), about 23 ms at 44.1 kHz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace mvw {

class TsStartProbe {
 public:
  // Reads the next bytes of the stream. Once the answer is known, or after kProbeLimit bytes
  // without one, further bytes are ignored.
  void feed(const char* data, size_t size);

  // First video time stamp minus first audio time stamp, in ms (negative when the picture starts
  // first), once both are known.
  std::optional<int64_t> videoLeadMs() const;

  // Whether more bytes can still change the answer.
  bool wanted() const { return !done_ && seen_ < kProbeLimit; }

  static constexpr size_t kProbeLimit = 8 * 1024 * 1024;

 private:
  void packet(const unsigned char* p);
  void section(const unsigned char* p, size_t size, bool pmt);

  std::string carry_;  // bytes of a packet cut by the end of a chunk
  size_t seen_ = 0;
  bool done_ = false;
  int pmtPid_ = -1;
  int videoPid_ = -1, audioPid_ = -1;
  std::optional<int64_t> videoPts_, audioPts_;  // 90 kHz, 33 bits
};

// The media time in ms of the first picture of a feed started at `startMs` whose stream gave
// `videoLeadMs`: never below 0.
int64_t shownStartMs(int64_t startMs, int64_t videoLeadMs);

}  // namespace mvw
