/*
 * Builds small transport streams by hand and checks the lead the probe computes, when it stops
 * wanting bytes, and how a lead moves a start time. `pat`, `pmt` and `pes` make payloads and
 * `packet` frames them to 188 bytes. A stream that should give an answer needs them in that order,
 * because the probe learns the PMT's PID from the PAT and the stream PIDs from the PMT.
 */
#include "feed/ts_start.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mvw {
namespace {

// Transport stream packets as the bridge's muxer writes them: PAT, PMT (H.264 and AAC), PES.
std::string packet(int pid, bool unitStart, const std::vector<unsigned char>& payload, size_t adaptation = 0) {
  std::string p(188, '\xff');
  p[0] = 0x47;
  p[1] = static_cast<char>((unitStart ? 0x40 : 0) | ((pid >> 8) & 0x1f));
  p[2] = static_cast<char>(pid & 0xff);
  size_t at = 4;
  if (adaptation > 0) {
    p[3] = 0x30;
    // `adaptation` counts the whole field including its length byte, so 20 is written as 19 and
    // the payload starts at 24.
    p[4] = static_cast<char>(adaptation - 1);
    p[5] = 0x00;
    at += adaptation;
  } else {
    p[3] = 0x10;
  }
  for (size_t i = 0; i < payload.size() && at + i < 188; ++i) p[at + i] = static_cast<char>(payload[i]);
  return p;
}

std::string pat() {
  // Length 0x0d is 13: five header bytes, one four-byte entry and the CRC. The entry puts program
  // 1 on PID 0x1000, where `pmt` sends its table. The CRC can stay zero because the probe does not
  // check it.
  return packet(0, true, {0x00, 0x00, 0xb0, 0x0d, 0x00, 0x01, 0xc1, 0x00, 0x00, 0x00, 0x01, 0xf0, 0x00,
                          0, 0, 0, 0});
}

std::string pmt(unsigned audioType = 0x0f) {
  // Length 0x17 is 23, so the entries end at 3 + 23 - 4 = 22, right behind the two that start at
  // 12 and 17.
  return packet(0x1000, true, {0x00, 0x02, 0xb0, 0x17, 0x00, 0x01, 0xc1, 0x00, 0x00, 0xe1, 0x00, 0xf0, 0x00,
                               0x1b, 0xe1, 0x00, 0xf0, 0x00,  //
                               static_cast<unsigned char>(audioType), 0xe1, 0x01, 0xf0, 0x00, 0, 0, 0, 0});
}

std::string pes(int pid, int64_t pts, size_t adaptation = 0) {
  const unsigned char streamId = pid == 0x100 ? 0xe0 : 0xc0;
  return packet(pid, true,
                {0x00, 0x00, 0x01, streamId, 0x00, 0x00, 0x80, 0x80, 0x05,
                 static_cast<unsigned char>(0x21 | ((pts >> 29) & 0x0e)), static_cast<unsigned char>(pts >> 22),
                 static_cast<unsigned char>(0x01 | ((pts >> 14) & 0xfe)), static_cast<unsigned char>(pts >> 7),
                 static_cast<unsigned char>(0x01 | ((pts << 1) & 0xfe)), 0x00, 0x00, 0x00, 0x01},
                adaptation);
}

TEST(TsStartProbe, TheLeadOfTheFirstPictureOverTheFirstSound) {
  struct Case {
    const char* name;
    int64_t video, audio;  // 90 kHz
    int64_t leadMs;
  } cases[] = {
      {"keyframe 0.9 s before the sound", 7200, 88200, -900},
      {"together", 126000, 126000, 0},
      {"rounded to the nearest ms", 1000, 0, 11},
      {"across the 33-bit wrap", 100, (int64_t{1} << 33) - 81000, 901},
  };
  for (const auto& c : cases) {
    TsStartProbe probe;
    // The second video stamp is 3600 ticks later, so the lead would be 40 ms off if it replaced
    // the first.
    const std::string ts = pat() + pmt() + pes(0x100, c.video) + packet(0x100, false, {1, 2, 3}) +
                           pes(0x100, c.video + 3600) + pes(0x101, c.audio) + pes(0x101, c.audio + 1);
    probe.feed(ts.data(), ts.size());
    ASSERT_TRUE(probe.videoLeadMs()) << c.name;
    EXPECT_EQ(*probe.videoLeadMs(), c.leadMs) << c.name;
    EXPECT_FALSE(probe.wanted()) << c.name;
  }
}

TEST(TsStartProbe, ReadsTheStreamInAnyPieces) {
  const std::string ts = pat() + pmt(0x11) + pes(0x101, 90000, 20) + pes(0x100, 9000, 7);
  TsStartProbe probe;
  // Single bytes send every packet through the carry buffer, and the answer may only come with the
  // last byte of the last packet.
  for (char byte : ts) {
    EXPECT_FALSE(probe.videoLeadMs());
    probe.feed(&byte, 1);
  }
  ASSERT_TRUE(probe.videoLeadMs());
  EXPECT_EQ(*probe.videoLeadMs(), -900);
}

TEST(TsStartProbe, NoAnswerWithoutBothStreams) {
  // Time stamps before their table, a stream the table does not name, one stream only.
  const std::string early = pes(0x100, 0) + pes(0x101, 0) + pat() + pmt() + pes(0x100, 9000);
  const std::string other = pat() + pmt() + pes(0x100, 9000) + pes(0x102, 9000);
  for (const std::string& ts : {early, other}) {
    TsStartProbe probe;
    probe.feed(ts.data(), ts.size());
    EXPECT_FALSE(probe.videoLeadMs());
    EXPECT_TRUE(probe.wanted());
  }
  // Past the probe limit nothing more is looked at.
  TsStartProbe probe;
  const std::string head = pat() + pmt() + pes(0x100, 9000);
  probe.feed(head.data(), head.size());
  // Packets without a unit start are skipped by the parser but still count towards the limit.
  const std::string filler = packet(0x1fff, false, {});
  for (size_t n = head.size(); n < TsStartProbe::kProbeLimit; n += filler.size()) probe.feed(filler.data(), filler.size());
  EXPECT_FALSE(probe.wanted());
  const std::string late = pes(0x101, 9000);
  probe.feed(late.data(), late.size());
  EXPECT_FALSE(probe.videoLeadMs());
}

TEST(TsStartProbe, ShownStartIsTheStartMovedByTheLead) {
  EXPECT_EQ(shownStartMs(4900, -900), 4000);
  EXPECT_EQ(shownStartMs(4900, 0), 4900);
  EXPECT_EQ(shownStartMs(300, -900), 0);  // never before the video's start
  // The sum would overflow, so it is held at the maximum.
  EXPECT_EQ(shownStartMs(INT64_MAX, 5), INT64_MAX);
}

}  // namespace
}  // namespace mvw
