#include "mp4_box_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vel {
namespace {

using Bytes = std::string;

Bytes be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
Bytes be16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
Bytes be64(uint64_t v) {
  return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}
Bytes box(const char* type, const Bytes& payload) {
  return be32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
}
// A box whose size field says `size` whatever its payload.
Bytes sized(uint32_t size, const char* type, const Bytes& payload) {
  return be32(size) + type + payload;
}
Bytes full(uint32_t version_flags) { return be32(version_flags); }
Bytes zeros(size_t n) { return Bytes(n, '\0'); }

Bytes trun(uint32_t flags, uint32_t count, size_t entry_bytes) {
  return box("trun", full(flags) + be32(count) + zeros(entry_bytes));
}
Bytes stsz(uint32_t sample_size, uint32_t count, size_t table_bytes) {
  return box("stsz", full(0) + be32(sample_size) + be32(count) + zeros(table_bytes));
}
Bytes counted(const char* type, uint32_t count, size_t entry_bytes) {
  return box(type, full(0) + be32(count) + zeros(entry_bytes));
}
Bytes fragment(const Bytes& run) {
  return box("moof", box("traf", box("tfhd", full(0x20000) + be32(1)) + run)) +
         box("mdat", zeros(64));
}
Bytes track(const char* handler, const Bytes& tables) {
  const Bytes hdlr = box("hdlr", full(0) + be32(0) + handler + zeros(12));
  return box("trak", box("mdia", hdlr + box("minf", box("stbl", tables))));
}
// An elementary stream descriptor: the ES descriptor, the decoder configuration, and its specific
// info declaring `length` bytes (`length_bytes`: how it is written) of which `present` follow.
Bytes esds(const Bytes& length_bytes, size_t present) {
  const Bytes specific = "\x05" + length_bytes + zeros(present);
  const Bytes config =
      "\x04" + Bytes(1, static_cast<char>(13 + specific.size())) + zeros(13) + specific;
  const Bytes es = "\x03" + Bytes(1, static_cast<char>(3 + config.size())) + zeros(3) + config;
  return box("esds", full(0) + es);
}
Bytes movie(const Bytes& tracks) {
  return box("ftyp", Bytes("isom") + be32(0)) + box("moov", tracks);
}

// Shows the guard the whole input in reads of `step` bytes; true when every read passed.
bool passes(const Bytes& input, size_t step = 4096, Mp4BoxGuard* out = nullptr) {
  Mp4BoxGuard local;
  Mp4BoxGuard& guard = out ? *out : local;
  for (size_t at = 0; at < input.size(); at += step) {
    const size_t n = std::min(step, input.size() - at);
    if (!guard.pass(static_cast<int64_t>(at), reinterpret_cast<const uint8_t*>(input.data() + at),
                    n))
      return false;
  }
  return true;
}

struct Case {
  const char* name;
  Bytes input;
  bool accepted;
};

TEST(Mp4BoxGuard, TablesMustFitTheirBoxesAndSamplesStayBounded) {
  const Bytes audio_tables =
      counted("stts", 1, 8) + counted("stsc", 1, 12) + stsz(0, 100, 400) + counted("stco", 1, 4);
  const Bytes one_track = movie(track("soun", ""));
  const auto many_tracks = [](int n) {
    Bytes tracks;
    for (int i = 0; i < n; ++i) tracks += track("vide", "");
    return movie(tracks);
  };
  const uint32_t run_sizes = 0x000200;       // per-sample sizes
  const uint32_t run_everything = 0x000F05;  // data offset, first flags, four fields a sample
  const std::vector<Case> cases = {
      {"ordinary movie and fragments",
       movie(track("soun", audio_tables)) + fragment(trun(run_sizes, 100, 400)) +
           fragment(trun(run_everything, 10, 8 + 160)),
       true},
      {"the fixture's run: many samples, no fields",
       movie(track("soun", "")) + fragment(trun(0x090000, 50397184, 72)), false},
      {"run whose sample sizes overflow its box", one_track + fragment(trun(run_sizes, 100, 396)),
       false},
      {"run whose first-sample flags leave no room",
       one_track + fragment(trun(run_sizes | 0x4, 100, 400)), false},
      {"runs that together declare too many samples",
       one_track + fragment(trun(0, 1000000, 0)) + fragment(trun(0, 1000000, 0)) +
           fragment(trun(0, 1000000, 0)),
       false},
      // The fragment's own entry in the fragment index counts twice for its one track.
      {"one run at the bound", one_track + fragment(trun(0, kMaxDeclaredSamples - 2, 0)), true},
      {"one run past the bound", one_track + fragment(trun(0, kMaxDeclaredSamples - 1, 0)), false},
      // The fragment index has a record per track for each fragment: tracks must all come first.
      {"fragment before any track", fragment(trun(0, 10, 0)) + one_track, false},
      {"track after a fragment", one_track + fragment(trun(0, 10, 0)) + box("trak", ""), false},
      {"empty fragments of many tracks",
       many_tracks(1000) +
           [] {
             Bytes fragments;
             for (int i = 0; i < 1100; ++i) fragments += box("moof", "");
             return fragments;
           }(),
       false},
      {"fragment index at the end",
       one_track + fragment(trun(0, 10, 0)) +
           box("mfra", box("tfra", full(0) + be32(1) + be32(0) + be32(2) + zeros(2 * 11))),
       true},
      {"fragment index entries longer than their box",
       one_track + fragment(trun(0, 10, 0)) +
           box("mfra",
               box("tfra", full(0x01000000) + be32(1) + be32(0x3F) + be32(2) + zeros(2 * 28 - 1))),
       false},
      {"sample size table longer than its box", movie(track("vide", stsz(0, 1000, 3996))), false},
      {"constant sample size with a huge count", movie(track("vide", stsz(100, 3000000, 0))),
       false},
      {"tracks that together declare too many samples",
       movie(track("vide", stsz(100, 1100000, 0)) + track("vide", stsz(100, 1100000, 0))), false},
      {"time-to-sample table longer than its box", movie(track("vide", counted("stts", 2, 15))),
       false},
      {"chunk offsets longer than their box", movie(track("vide", counted("stco", 10, 39))), false},
      {"64-bit chunk offsets", movie(track("vide", counted("co64", 10, 80))), true},
      {"edit list of version 1",
       movie(box("trak", box("edts", box("elst", full(0x01000000) + be32(2) + zeros(40))))), true},
      {"edit list longer than its box", movie(box("trak", box("edts", counted("elst", 4, 47)))),
       false},
      {"table too short for its own count", movie(track("vide", box("stsz", full(0) + be32(0)))),
       false},
      {"compressed movie header", box("moov", box("cmov", zeros(32))), false},
      {"movie hidden in a free box",
       box("free", box("mvhd", zeros(100)) + track("vide", stsz(1, 3000000, 0))), false},
      {"table in a meta box after its handler",
       box("meta", full(0) + box("hdlr", zeros(24)) + box("stbl", stsz(0, 10, 39))), false},
      {"ordinary sample descriptions",
       movie(track("vide", box("stsd", full(0) + be32(1) +
                                           box("avc1", zeros(78) + box("avcC", zeros(30)))))) +
           movie(track("soun", box("stsd", full(0) + be32(1) +
                                               box("mp4a", zeros(28) + box("esds", zeros(30)))))),
       true},
      // The demuxer reads a description's child boxes from a codec-dependent offset up to the
      // description's own size: neither may reach a counted table.
      {"sample description larger than its box",
       movie(track("soun", box("stsd", full(0) + be32(1) + be32(1000) + "mp4a" + zeros(28)) +
                               counted("stco", 1, 4))),
       false},
      {"table inside a sample description",
       movie(track("vide", box("stsd", full(0) + be32(1) +
                                           box("avc1", zeros(78) + counted("stco", 0, 0))))),
       false},
      {"data references longer than their box",
       movie(track("vide", box("dinf", counted("dref", 1000, 40)))), false},
      {"one data reference",
       movie(track("vide", box("dinf", box("dref", full(0) + be32(1) + box("url ", full(1)))))),
       true},
      {"codec configuration larger than any codec needs", sized(0x02000010, "avcC", zeros(8)),
       false},
      {"smooth-streaming manifest of 768 MB",
       sized(0x30000000, "uuid",
             Bytes("\xa5\xd4\x0b\x30\xe8\x14\x11\xdd\xba\x2f\x08\x00\x20\x0c\x9a\x66", 16) +
                 zeros(16)),
       false},
      {"other user types are skipped", sized(0x30000000, "uuid", zeros(32)), true},
      // The decoder's specific info is allocated, zeroed, at the length it declares.
      {"audio description with its decoder configuration",
       movie(track("soun",
                   box("stsd", full(0) + be32(1) + box("mp4a", zeros(28) + esds("\x02", 2))))),
       true},
      {"decoder configuration declaring 100 MB",
       movie(
           track("soun",
                 box("stsd", full(0) + be32(1) +
                                 box("mp4a", zeros(28) + esds(Bytes("\xAF\xD7\xC2\x00", 4), 2))))),
       false},
      {"decoder configuration declaring 100 MB, outside a description",
       esds(Bytes("\xAF\xD7\xC2\x00", 4), 2), false},
      {"fragment references of many tracks",
       many_tracks(40) + box("sidx", full(0) + be32(1) + be32(1000) + be32(0) + be32(0) + be16(0) +
                                         be16(60000) + zeros(720000)),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(passes(c.input), c.accepted);
    // The decision does not depend on how the reads cut the boxes.
    EXPECT_EQ(passes(c.input, 1), c.accepted);
    EXPECT_EQ(passes(c.input, 7), c.accepted);
  }
}

TEST(Mp4BoxGuard, FollowsSizesAsTheDemuxerReadsThem) {
  const Bytes table_over = stsz(0, 1000, 3996);  // 4 bytes short of its entries
  const Bytes table_ok = stsz(0, 1000, 4000);
  const std::vector<Case> cases = {
      // A child is cut to its parent: a size field that claims room the parent does not have gains
      // nothing.
      {"child larger than its parent",
       box("moov", box("trak", sized(0x7FFFFFFF, "stsz", full(0) + be32(0) + be32(100)))), false},
      {"size 0 runs to the end of the parent", box("moov", sized(0, "stbl", table_ok)), true},
      {"size 0 at the top runs to the end", sized(0, "moov", box("stbl", table_over)), false},
      {"64-bit size", be32(1) + "moov" + be64(16 + table_over.size()) + table_over, false},
      {"64-bit size, table fits", be32(1) + "moov" + be64(16 + table_ok.size()) + table_ok, true},
      // A size below 8 ends the container: what follows inside it is not read as boxes.
      {"broken size ends the container", box("moov", sized(4, "junk", "") + table_over), true},
      // A track inside a track's children ends them: the demuxer reads no further there.
      {"track inside a container ends it", box("moov", box("udta", box("trak", "") + table_over)),
       true},
      {"unknown boxes are skipped whole", box("skip", table_over) + box("mdat", table_over), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(passes(c.input), c.accepted);
    EXPECT_EQ(passes(c.input, 1), c.accepted);
  }
}

TEST(Mp4BoxGuard, UncompressedAudioCountsChunksNotSamples) {
  // Two hours of 48 kHz PCM in one-second chunks declare 345.6 million samples in stsz, but the
  // demuxer indexes such audio (one stts entry of duration 1) by pieces of at most 1024 samples of
  // each chunk: 7200 x 47 entries.
  const Bytes pcm_entry =
      box("stsd", full(0) + be32(1) +
                      box("sowt", zeros(6) + be16(1) + be16(0) + be16(0) + be32(0) + be16(2) +
                                      be16(16) + be16(0) + be16(0) + be32(48000u << 16)));
  const auto pcm = [&](const char* handler, const Bytes& description) {
    return movie(
        track(handler, description + box("stts", full(0) + be32(1) + be32(345600000) + be32(1)) +
                           box("stsc", full(0) + be32(1) + be32(1) + be32(48000) + be32(1)) +
                           stsz(4, 345600000, 0) + counted("stco", 7200, 7200 * 4)));
  };
  EXPECT_TRUE(passes(pcm("soun", pcm_entry)));
  EXPECT_FALSE(passes(pcm("vide", pcm_entry)));  // video is indexed by samples
  // Without a description the guard takes the smallest pieces a codec may have (160 samples).
  EXPECT_FALSE(passes(pcm("soun", "")));
  // Chunks that declare a billion samples each are refused all the same.
  const Bytes huge_chunks = movie(
      track("soun", pcm_entry + box("stts", full(0) + be32(1) + be32(1000) + be32(1)) +
                        box("stsc", full(0) + be32(1) + be32(1) + be32(1000000000) + be32(1)) +
                        stsz(4, 1000, 0) + counted("stco", 100, 400)));
  EXPECT_FALSE(passes(huge_chunks));
}

TEST(Mp4BoxGuard, SeeksKeepTheTreeOrStartAFreshOne) {
  const Bytes hostile = fragment(trun(0, 50000000, 0));
  const Bytes media = zeros(1000);
  // The movie, then an mdat that holds a hostile fragment at its offset 100, then a good fragment
  // (10 samples, and its fragment index entry for the one track, which counts 2).
  const Bytes head = movie(track("soun", ""));
  const Bytes mdat = box("mdat", media.substr(0, 100) + hostile + media);
  const Bytes file = head + mdat + fragment(trun(0, 10, 0));
  const auto at = [&](size_t offset) {
    return reinterpret_cast<const uint8_t*>(file.data() + offset);
  };
  const int64_t inside = static_cast<int64_t>(head.size() + 8 + 100);
  const int64_t after_mdat = static_cast<int64_t>(head.size() + mdat.size());

  {
    // Skipping the media data by a seek to its end keeps the tree: the next fragment is read.
    Mp4BoxGuard guard;
    EXPECT_TRUE(guard.pass(0, at(0), head.size() + 16));
    EXPECT_TRUE(guard.pass(after_mdat, at(after_mdat), file.size() - after_mdat));
    EXPECT_EQ(guard.declared_samples(), 12u);
  }
  {
    // A plain read inside the media data (a sample, as far as a buffered reader can tell) keeps
    // the tree, and the bytes there stay media.
    Mp4BoxGuard guard;
    EXPECT_TRUE(guard.pass(0, at(0), head.size() + 16));
    EXPECT_TRUE(guard.pass(inside, at(inside), file.size() - inside));
    EXPECT_EQ(guard.declared_samples(), 12u);
  }
  {
    // A refill after a seek into the media data is where a parse may begin (a fragment index can
    // send the demuxer there): the fragment found there is read as one.
    Mp4BoxGuard guard;
    EXPECT_TRUE(guard.pass(0, at(0), head.size() + 16));
    EXPECT_FALSE(guard.pass(inside, at(inside), hostile.size(), Mp4BoxGuard::ReadKind::fill, true));
    EXPECT_FALSE(guard.pass(after_mdat, at(after_mdat), 8));  // refused for good
  }
  {
    // A sample fetched straight into memory is media data like the rest; the refill at the end of
    // the media data carries on with the tree.
    Mp4BoxGuard guard;
    EXPECT_TRUE(guard.pass(0, at(0), head.size() + 16));
    EXPECT_TRUE(
        guard.pass(inside, at(inside), hostile.size(), Mp4BoxGuard::ReadKind::direct, true));
    EXPECT_TRUE(guard.pass(after_mdat, at(after_mdat), file.size() - after_mdat,
                           Mp4BoxGuard::ReadKind::fill, true));
    EXPECT_EQ(guard.declared_samples(), 12u);
  }
  {
    // A seek to a place outside the tree starts a fresh top-level interpretation there.
    Mp4BoxGuard guard;
    const Bytes tail = box("free", zeros(8)) + hostile;
    EXPECT_TRUE(guard.pass(0, at(0), head.size()));
    EXPECT_TRUE(guard.pass(5000, reinterpret_cast<const uint8_t*>(tail.data()), 16));
    EXPECT_FALSE(
        guard.pass(5016, reinterpret_cast<const uint8_t*>(tail.data() + 16), tail.size() - 16));
    EXPECT_STRNE(guard.reason(), "");
  }
}

TEST(Mp4BoxGuard, ReadingsOfTheSameBytes) {
  const auto at = [](const Bytes& data, size_t offset) {
    return reinterpret_cast<const uint8_t*>(data.data() + offset);
  };
  using Kind = Mp4BoxGuard::ReadKind;
  {
    // The demuxer skips a few bytes of the movie header it is reading: a refill from there goes
    // back over bytes the guard has seen, and its reading carries on past them, to the track's
    // table of three million samples.
    const Bytes file = box("ftyp", Bytes("isom") + be32(0)) +
                       box("moov", box("mvhd", zeros(100)) + track("vide", stsz(1, 3000000, 0)));
    Mp4BoxGuard guard;
    EXPECT_TRUE(guard.pass(0, at(file, 0), 64));
    EXPECT_FALSE(guard.pass(40, at(file, 40), file.size() - 40, Kind::fill, true));
  }
  {
    // Going back to a fragment already read (the demuxer's fragment index, or a second reading
    // that meets it) counts its samples once.
    const Bytes head = movie(track("soun", ""));
    const Bytes file = head + fragment(trun(0, 1500000, 0));
    Mp4BoxGuard guard;
    EXPECT_TRUE(guard.pass(0, at(file, 0), file.size()));
    EXPECT_TRUE(guard.pass(static_cast<int64_t>(head.size()), at(file, head.size()),
                           file.size() - head.size(), Kind::fill, true));
    EXPECT_EQ(guard.declared_samples(), 1500002u);
  }
  {
    // Every refill inside skipped media data may start a parse; readings that stay alive (each a
    // large movie box here) are followed side by side, up to kMaxReadings of them.
    Bytes media;
    for (int i = 0; i < 2 * Mp4BoxGuard::kMaxReadings; ++i)
      media += sized(0x80000, "moov", zeros(56));
    const Bytes file = box("mdat", media);
    Mp4BoxGuard guard;
    EXPECT_TRUE(guard.pass(0, at(file, 0), 8));
    int passed = 0;
    for (size_t offset = 8; offset < file.size(); offset += 64) {
      if (!guard.pass(static_cast<int64_t>(offset), at(file, offset), 64, Kind::fill, true)) break;
      ++passed;
    }
    EXPECT_EQ(passed, Mp4BoxGuard::kMaxReadings - 1);
    EXPECT_STREQ(guard.reason(), "more readings of the boxes than a file needs");
  }
}

}  // namespace
}  // namespace vel
