// A watch over the bytes an MP4 demuxer reads, which refuses input whose sample tables declare more
// than the file can hold, before the demuxer has seen the declaration.
//
// FFmpeg's MP4 demuxer sizes its per-stream arrays from the counts that boxes declare, before it reads
// the entries: a track fragment run ("trun") of a few bytes may declare fifty million samples, and
// the demuxer then allocates and fills an index entry (24 bytes) and a composition offset (8 bytes)
// for each, well over a gigabyte for an 84-byte box. A constant sample size ("stsz" without a table)
// declares its sample count in the same way, and so do the chunk runs of uncompressed audio. Since
// the per-allocation cap of av_max_alloc is process-wide, the engine, which lives in the host's
// process, cannot use it; this guard works on the bytes instead, and the programs that own their
// process use it in front of the cap as well.
//
// The guard follows the box tree as the demuxer does: 32-bit sizes, size 1 (a 64-bit size follows)
// and size 0 (to the end of the parent), a child cut to the end of its parent, the containers the
// demuxer walks into (whatever their parent: its parser picks a box's reader by type alone), and the
// trak/mdat rule that ends any other container. It refuses a read when it meets:
// - a table whose entries cannot fit in its box (stts, ctts, stsc, stss, stps, stco, co64, stsz,
//   stz2, elst, sbgp, sgpd, saiz, saio, sidx, tfra, dref, keys, and a trun with per-sample fields);
// - declared samples of the source, summed over every track and fragment, beyond kMaxDeclaredSamples
//   (the index entries the demuxer will build: stsz's count, or the chunk runs of uncompressed
//   audio, each trun's count, each senc's count; and the fragment index's records, one per track
//   for each moof, each reference of sidx and each entry of tfra, at twice an index entry's weight);
// - a fragment (moof, sidx, tfra) before a movie box with a track, or a track after a fragment in
//   the file: the fragment index then lacks records that the demuxer's seek reads through;
// - a sample description that runs past its stsd box or holds one of those tables (the demuxer reads
//   a description's child boxes from an offset that depends on the codec, up to the description's
//   own size);
// - a codec configuration box (avcC, esds, ...) or a smooth-streaming manifest (uuid) larger than
//   kMaxWholeBox, and an esds whose decoder-specific info declares more than the box holds: the
//   demuxer copies these whole into zeroed memory at the size they state;
// - a compressed movie header ("cmov"), which would be inflated out of sight of the guard.
//
// It sees the bytes as they are read, with their position, and follows more than one reading of
// them at once, because the demuxer's own reads do not say which bytes it takes for boxes:
// - The first reading starts where the input starts and runs ahead of the demuxer (it sees a whole
//   buffer as soon as it is filled). When the demuxer goes back over bytes a reading has already
//   seen (it skips a few bytes of a box it is reading, or it goes back to the start after probing)
//   the reading waits until the reads reach where it was; a seek to the end of a box it knows, or
//   into data it is skipping, continues it.
// - The demuxer starts a fresh top-level parse wherever a fragment lookup (sidx, mfra) sends it,
//   and that may be anywhere, media data included. So a refill after a seek to a place where no
//   reading expects a box starts another reading there, a fresh top-level interpretation of the
//   bytes from that place on. Most of these are a few bytes into a box the demuxer is reading, end
//   at once and are dropped; one that turns into the same reading as an older one is dropped too.
//   At most kMaxReadings run at once: needing more refuses the input, so that no reading can be
//   pushed out by others (well-formed files need four at most: fragmented, with sidx, DASH,
//   faststart or not, Matroska, WebM, MPEG-TS and MP3, read and sought through).
// - Callers whose I/O context reports every seek and bypasses its buffer for sample reads
//   (AVIOContext's `direct` flag) tell the guard which reads may begin a parse (fill) and which
//   only fetch bytes (direct). A caller that cannot tell (ReadKind::unknown) gets a fresh reading
//   where its reads go back over seen bytes or leave every known stretch, never inside skipped data.
// Every reading adds to one tally for the source, and a box counts once, however many readings meet
// it: the tally keeps, by position, what each counted box (or track) has added.
//
// The guard keeps a few hundred bytes per reading, plus the tally's positions (one entry per table
// box, track and fragment met; kMaxCountedBoxes at most); it never changes or keeps the bytes it is
// shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace vel {

// Declared samples of one source, summed: far above a long legitimate file (60 fps video with AAC
// audio is about 103 samples a second, so this is over five and a half hours) and far below what
// would hurt: the demuxer's index and composition offsets for this many samples are 64 MiB.
inline constexpr uint64_t kMaxDeclaredSamples = uint64_t{1} << 21;

// Boxes, tracks and fragments the tally keeps apart by position: one a fragment and track is well
// over a day of one-second fragments.
inline constexpr size_t kMaxCountedBoxes = size_t{1} << 18;

// A codec configuration box (avcC, esds, ...) holds a few bytes to a few KiB; the demuxer copies one
// whole into zeroed memory before reading it, so its size is refused beyond this.
inline constexpr int64_t kMaxWholeBox = int64_t{16} << 20;

class Mp4BoxGuard {
 public:
  enum class ReadKind {
    unknown,  // a plain read through a buffered context: a jump may be a parse or a sample read
    fill,     // after a seek, the read that refills the context's buffer: a parse may start here
    direct,   // after a seek, a read straight into the caller's memory: bytes, not a parse
  };

  // Shows the guard `size` bytes about to be handed to the demuxer, read at `position`. `after_seek`
  // says the caller's context was sought since the last read (callers that see every seek); without
  // it a read that does not continue the last one counts as a seek. False when the input must be
  // refused; from then on every call is false.
  bool pass(int64_t position, const uint8_t* bytes, size_t size, ReadKind kind = ReadKind::unknown,
            bool after_seek = false);

  bool refused() const { return tally_.refused; }
  // Why the guard refused, for logs: a short fixed text, or "" while nothing was refused.
  const char* reason() const { return tally_.reason; }
  // Declared samples counted so far.
  uint64_t declared_samples() const { return tally_.declared; }

  static constexpr int kMaxDepth = 12;
  static constexpr int kMaxReadings = 16;

 private:
  // What every reading adds to: the source's counts, and whether it was refused.
  struct Tally {
    uint64_t declared = 0;
    bool movie_seen = false;             // a moov box (fragments may follow it)
    int64_t first_fragment = INT64_MAX;  // where the first fragment box stands: no track after it
    // What each counted box (table, fragment, track) has added, by the box's position; a track's
    // entry is its trak box's, with what its tables add up to.
    std::unordered_map<int64_t, uint64_t> counted;
    size_t tracks = 0;
    bool refused = false;
    const char* reason = "";

    bool refuse(const char* why);
    // Raises what the box at `box` has declared to `amount` (never lowers it) and adds the rise.
    bool count(int64_t box, uint64_t amount);
    // A track box at `box`, counted once however many readings meet it.
    bool add_track(int64_t box);
  };

  // One reading of the bytes as boxes, from where it started.
  class Reading {
   public:
    enum class Place : uint8_t {
      expected,  // a box starts or ends here in this reading, or it reads on from here
      inside,    // inside a stretch this reading skips (media data, the rest of a box)
      behind,    // bytes this reading has already seen
      lost,      // past anything this reading knows
    };

    void start(int64_t position, Tally* tally);
    // Where a read that does not continue the last one falls for this reading; an expected place
    // or one inside a skipped stretch moves the reading there.
    Place relocate(int64_t position);
    // The bytes of a read at `position`: the reading takes those from where it stands on.
    void feed(int64_t position, const uint8_t* bytes, size_t size);
    // A reading that can meet no further box it could tell about: done, or skipping top-level media
    // data or the rest of a top-level box longer than any the demuxer reads through rather than
    // seeking past it.
    bool spent() const;
    bool same_as(const Reading& other) const;

   private:
    enum class State : uint8_t { header, collect, skip, meta_scan, done };

    struct Frame {
      uint32_t type = 0;
      int64_t end = 0;  // absolute position just past the box (cut to its parent)
    };

    // What the guard knows of the track being read: enough to count the index entries the demuxer
    // will build for it (mov_build_index), which depend on whether it is uncompressed audio read by
    // chunks.
    struct Track {
      // From its handlers.
      enum class Kind : uint8_t { unknown, audio, other } kind = Kind::unknown;
      int64_t box = 0;              // where its trak box starts
      bool unit_durations = false;  // stts: one entry whose duration is 1
      uint64_t stsz_count = 0;
      uint64_t chunk_count = 0;
      uint64_t max_chunk_samples = 0;
      uint64_t piece_samples =
          160;  // samples of one index entry of a chunk (the smallest possible until stsd says)
      bool described = false;  // an audio sample description was read
    };

    bool boundary_of_tree(int64_t position) const;
    bool inside_skipped_box(int64_t position) const;
    void consume(const uint8_t* bytes, size_t size);
    void start_box_header();
    void finish_header();
    void finish_collect();
    void enter_skip(int64_t end);
    void skip_done();
    void next_entry();
    void read_sample_entry();
    bool scan_entry(const uint8_t* bytes, size_t size, int64_t position);
    void start_esds(int64_t payload_bytes);
    bool esds_byte(uint8_t byte);
    void after_box();
    void push(uint32_t type, int64_t end);
    bool count_samples(uint64_t samples);
    bool count_fragment_records(uint64_t entries);
    void update_track();
    bool refuse(const char* why) { return tally_->refuse(why); }
    bool refused() const { return tally_->refused; }
    bool fits(uint64_t entries, uint64_t entry_bytes, uint64_t fixed_bytes);
    bool head_pending(size_t head);

    Tally* tally_ = nullptr;
    Frame stack_[kMaxDepth];
    int depth_ = 0;
    State state_ = State::header;
    int64_t pos_ = 0;        // position of the next byte the reading expects
    int64_t box_start_ = 0;  // the box whose header or first payload bytes are being collected
    uint32_t box_type_ = 0;
    int64_t box_end_ = 0;
    int64_t payload_start_ = 0;
    // A header, or the first bytes of a table box or of a sample description.
    uint8_t buf_[72] = {};
    size_t have_ = 0;
    size_t need_ = 0;
    int64_t skip_start_ = 0;  // the skipped stretch the reading is in: [skip_start_, skip_end_)
    int64_t skip_end_ = 0;
    int64_t meta_word_ = 0;      // meta: where its payload (the scanned words) starts
    uint32_t records_left_ = 0;  // entries of the table being read through, one at a time
    bool entries_ = false;       // reading the sample descriptions of an stsd box, one at a time
    int64_t entry_start_ = 0;
    int64_t entry_end_ = 0;
    uint32_t window_ = 0;       // the last four bytes of the description being read
    uint32_t prev_window_ = 0;  // the four before them

    // An elementary stream descriptor box (esds) being read byte by byte, to the length its decoder
    // configuration declares: the demuxer allocates that length, zeroed, before reading it.
    struct Esds {
      enum class Step : uint8_t { off, skip, tag, length, es_fields, url_length } step = Step::off;
      int64_t left = 0;     // bytes of the box still to come
      uint32_t count = 0;   // bytes still to skip or to take
      uint32_t length = 0;  // the descriptor length being read
      uint8_t length_bytes = 0;
      uint8_t tag = 0;
      // 0: the ES descriptor, 1: the decoder configuration, 2: its specific info.
      uint8_t phase = 0;
    } esds_;
    Track track_;
    bool in_track_ = false;
  };

  void jump(int64_t position, ReadKind kind);
  void spawn(int64_t position);
  void prune();

  Tally tally_;
  Reading readings_[kMaxReadings];  // [0] is the first reading, which is never dropped
  int live_ = 0;
  bool started_ = false;
  int64_t last_end_ = 0;  // where the last read ended
};

}  // namespace vel
