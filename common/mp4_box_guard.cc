#include "mp4_box_guard.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace vel {
namespace {

constexpr uint32_t fourcc(const char (&t)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(t[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[3]));
}

constexpr uint32_t kRoot = fourcc("root");
constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();
// The demuxer seeks past a top-level box longer than this rather than reading through it.
constexpr int64_t kLongestReadThrough = int64_t{64} << 10;

uint32_t rb32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

uint64_t rb64(const uint8_t* p) { return static_cast<uint64_t>(rb32(p)) << 32 | rb32(p + 4); }

// The boxes whose payload the demuxer reads as a list of child boxes, wherever they stand.
bool is_container(uint32_t type) {
  switch (type) {
    case fourcc("moov"):
    case fourcc("trak"):
    case fourcc("mdia"):
    case fourcc("minf"):
    case fourcc("stbl"):
    case fourcc("dinf"):
    case fourcc("edts"):
    case fourcc("mvex"):
    case fourcc("moof"):
    case fourcc("traf"):
    case fourcc("mfra"):
    case fourcc("tref"):
    case fourcc("udta"):
    case fourcc("ilst"):
    case fourcc("sinf"):
    case fourcc("schi"):
    case fourcc("wave"): return true;
    default: return false;
  }
}

// How many payload bytes a table box's fixed fields take before its entries (version and flags,
// then the counts), for the boxes whose first bytes the guard reads. 0: not such a box.
size_t table_head_bytes(uint32_t type) {
  switch (type) {
    case fourcc("stts"):
    case fourcc("ctts"):
    case fourcc("stsc"):
    case fourcc("stss"):
    case fourcc("stps"):
    case fourcc("stco"):
    case fourcc("co64"):
    case fourcc("elst"):
    case fourcc("trun"):
    case fourcc("senc"):
    case fourcc("stsd"):
    case fourcc("dref"):
    case fourcc("keys"): return 8;
    case fourcc("stsz"):
    case fourcc("stz2"):
    case fourcc("sbgp"):  // version 1 has 4 bytes more, asked for once the version is known
    case fourcc("hdlr"): return 12;
    case fourcc("saiz"):
    case fourcc("saio"):
    case fourcc("sgpd"): return 4;   // then as many more as the version and flags say
    case fourcc("sidx"): return 24;  // version 1: 32
    case fourcc("tfra"): return 16;
    case fourcc("uuid"): return 16;  // its user type
    default: return 0;
  }
}

// Boxes the demuxer copies whole into zeroed memory (codec configuration and the like) before it
// reads them: their size is all the allocation takes.
bool read_whole(uint32_t type) {
  switch (type) {
    case fourcc("avcC"):
    case fourcc("hvcC"):
    case fourcc("av1C"):
    case fourcc("vvcC"):
    case fourcc("glbl"):
    case fourcc("jp2h"):
    case fourcc("SMI "):
    case fourcc("alac"):
    case fourcc("dfLa"):
    case fourcc("dOps"):
    case fourcc("dvc1"):
    case fourcc("strf"):
    case fourcc("esds"):
    case fourcc("wave"):
    case fourcc("ACLR"):
    case fourcc("APRG"):
    case fourcc("AALP"):
    case fourcc("ARES"):
    case fourcc("avss"): return true;
    default: return false;
  }
}

// The boxes a sample description must not hold: the demuxer reads a description's own child boxes
// from an offset that depends on its codec, and whatever count-sized table it finds there counts.
bool is_counted_table(uint32_t type) {
  switch (type) {
    case fourcc("stts"):
    case fourcc("ctts"):
    case fourcc("stsc"):
    case fourcc("stss"):
    case fourcc("stps"):
    case fourcc("stco"):
    case fourcc("co64"):
    case fourcc("stsz"):
    case fourcc("stz2"):
    case fourcc("elst"):
    case fourcc("sbgp"):
    case fourcc("sgpd"):
    case fourcc("trun"):
    case fourcc("senc"):
    case fourcc("saiz"):
    case fourcc("saio"):
    case fourcc("sidx"):
    case fourcc("dref"):
    case fourcc("keys"):
    case fourcc("cmov"): return true;
    default: return false;
  }
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
    return std::numeric_limits<uint64_t>::max();
  return a * b;
}

}  // namespace

bool Mp4BoxGuard::Tally::refuse(const char* why) {
  if (!refused) reason = why;
  refused = true;
  return false;
}

bool Mp4BoxGuard::Tally::count(int64_t box, uint64_t amount) {
  auto [entry, added] = counted.try_emplace(box, 0);
  if (added && counted.size() > kMaxCountedBoxes)
    return refuse("more boxes than a source may have");
  if (amount <= entry->second) return true;
  declared = saturating_add(declared, amount - entry->second);
  entry->second = amount;
  if (declared > kMaxDeclaredSamples) return refuse("more declared samples than a source may have");
  return true;
}

bool Mp4BoxGuard::Tally::add_track(int64_t box) {
  auto [entry, added] = counted.try_emplace(box, 0);
  if (!added) return true;
  if (counted.size() > kMaxCountedBoxes) return refuse("more boxes than a source may have");
  ++tracks;
  return true;
}

bool Mp4BoxGuard::pass(int64_t position, const uint8_t* bytes, size_t size, ReadKind kind,
                       bool after_seek) {
  if (tally_.refused) return false;
  if (!started_) {
    started_ = true;
    live_ = 1;
    readings_[0].start(position, &tally_);
  } else if (after_seek || position != last_end_) {
    jump(position, kind);
  }
  last_end_ = position + static_cast<int64_t>(size);
  for (int i = 0; i < live_ && !tally_.refused; ++i) readings_[i].feed(position, bytes, size);
  prune();
  return !tally_.refused;
}

// The demuxer's reads moved. Each reading continues where it can; the first one, lost, starts again
// where a parse may start. Where no reading expects a box, a refill (or, for a caller that cannot
// tell refills from sample reads, a read outside every skipped stretch) gets a fresh reading too.
void Mp4BoxGuard::jump(int64_t position, ReadKind kind) {
  bool expected = false;
  bool inside = false;
  int kept = 0;
  for (int i = 0; i < live_; ++i) {
    Reading& reading = readings_[i];
    switch (reading.relocate(position)) {
      case Reading::Place::expected: expected = true; break;
      case Reading::Place::inside: inside = true; break;
      case Reading::Place::behind: break;
      case Reading::Place::lost:
        if (i > 0) continue;  // dropped
        // A byte fetch far away leaves the first reading waiting; anything else may be a parse.
        if (kind != ReadKind::direct) {
          reading.start(position, &tally_);
          expected = true;
        }
        break;
    }
    if (kept != i) readings_[kept] = reading;
    ++kept;
  }
  live_ = kept;
  if (kind == ReadKind::direct || expected || (kind == ReadKind::unknown && inside)) return;
  spawn(position);
}

void Mp4BoxGuard::spawn(int64_t position) {
  if (live_ == kMaxReadings) {
    tally_.refuse("more readings of the boxes than a file needs");
    return;
  }
  readings_[live_++].start(position, &tally_);
}

// Drops the readings that can tell no more, and any that has become the same as an older one.
void Mp4BoxGuard::prune() {
  int kept = 1;
  for (int i = 1; i < live_; ++i) {
    bool drop = readings_[i].spent();
    for (int j = 0; j < kept && !drop; ++j) drop = readings_[i].same_as(readings_[j]);
    if (drop) continue;
    if (kept != i) readings_[kept] = readings_[i];
    ++kept;
  }
  live_ = kept;
}

void Mp4BoxGuard::Reading::start(int64_t position, Tally* tally) {
  *this = Reading{};
  tally_ = tally;
  stack_[0] = {kRoot, kNoEnd};
  depth_ = 1;
  state_ = State::header;
  pos_ = position;
  box_start_ = position;
  need_ = 8;
}

Mp4BoxGuard::Reading::Place Mp4BoxGuard::Reading::relocate(int64_t position) {
  if (position < pos_) return Place::behind;
  if (state_ == State::done) return Place::lost;
  esds_.step = Esds::Step::off;  // it reads contiguous bytes only
  window_ = prev_window_ = 0;
  if (position == pos_ && state_ != State::skip) return Place::expected;
  if (inside_skipped_box(position)) {
    pos_ = position;
    return Place::inside;
  }
  if (!boundary_of_tree(position)) return Place::lost;
  if (!(state_ == State::header && position == pos_)) {
    // The end of a box on the stack, or of the one being read: whatever lies before it is done.
    state_ = State::skip;
    skip_start_ = pos_;
    skip_end_ = position;
    pos_ = position;
  }
  if (state_ == State::skip && pos_ == skip_end_) skip_done();
  return Place::expected;
}

void Mp4BoxGuard::Reading::feed(int64_t position, const uint8_t* bytes, size_t size) {
  if (state_ == State::done || position > pos_) return;
  const auto seen = static_cast<uint64_t>(pos_ - position);
  if (seen >= size) return;
  consume(bytes + seen, size - static_cast<size_t>(seen));
}

bool Mp4BoxGuard::Reading::spent() const {
  if (state_ == State::done) return true;
  if (depth_ > 1 || state_ != State::skip) return false;
  // The demuxer stops its parse at media data, and goes on from its end (or elsewhere) by a seek.
  return box_type_ == fourcc("mdat") || skip_end_ - skip_start_ > kLongestReadThrough;
}

bool Mp4BoxGuard::Reading::same_as(const Reading& other) const {
  if (pos_ != other.pos_ || state_ != other.state_ || depth_ != other.depth_ ||
      have_ != other.have_ || need_ != other.need_ || box_end_ != other.box_end_ ||
      skip_end_ != other.skip_end_ || entries_ != other.entries_ ||
      records_left_ != other.records_left_ || in_track_ != other.in_track_) {
    return false;
  }
  for (int i = 0; i < depth_; ++i) {
    if (stack_[i].type != other.stack_[i].type || stack_[i].end != other.stack_[i].end)
      return false;
  }
  return true;
}

bool Mp4BoxGuard::Reading::boundary_of_tree(int64_t position) const {
  if (position < pos_) return false;
  if (state_ == State::header && position == pos_ && have_ == 0) return true;
  if (state_ == State::skip && position == skip_end_) return true;
  if (state_ == State::collect && position == box_end_) return true;
  for (int i = 1; i < depth_; ++i) {
    if (position == stack_[i].end) return true;
  }
  return false;
}

bool Mp4BoxGuard::Reading::inside_skipped_box(int64_t position) const {
  return state_ == State::skip && position >= skip_start_ && position < skip_end_;
}

void Mp4BoxGuard::Reading::consume(const uint8_t* bytes, size_t size) {
  while (size > 0 && !refused()) {
    if (state_ == State::done) return;
    if (state_ == State::skip) {
      const auto n =
          static_cast<int64_t>(std::min<uint64_t>(size, static_cast<uint64_t>(skip_end_ - pos_)));
      if (entries_ && !scan_entry(bytes, static_cast<size_t>(n), pos_)) return;
      if (!entries_ && esds_.step != Esds::Step::off) {
        for (int64_t i = 0; i < n; ++i) {
          if (!esds_byte(bytes[i])) return;
        }
      }
      pos_ += n;
      bytes += n;
      size -= static_cast<size_t>(n);
      if (pos_ == skip_end_) skip_done();
      continue;
    }
    static_assert(sizeof buf_ >= 68);
    const size_t n = std::min(size, need_ - have_);
    std::memcpy(buf_ + have_, bytes, n);
    have_ += n;
    pos_ += static_cast<int64_t>(n);
    bytes += n;
    size -= n;
    if (have_ < need_) continue;
    if (state_ == State::header) {
      finish_header();
    } else if (state_ == State::collect) {
      finish_collect();
    } else {  // meta_scan: one 4-byte word
      const uint32_t word = rb32(buf_ + 4);
      const Frame& meta = stack_[depth_ - 1];
      if (word == fourcc("hdlr") && pos_ - 8 >= meta_word_) {
        // The demuxer starts the meta box's children at the box header whose type this is.
        box_start_ = pos_ - 8;
        have_ = 8;
        state_ = State::header;
        finish_header();
      } else if (meta.end - pos_ > 8) {
        std::memmove(buf_, buf_ + 4, 4);
        have_ = 4;
        need_ = 8;
      } else {
        enter_skip(meta.end);
      }
    }
  }
}

void Mp4BoxGuard::Reading::start_box_header() {
  const Frame& parent = stack_[depth_ - 1];
  if (parent.end - pos_ < 8) {
    // Too little left for a header: the demuxer leaves the container here.
    enter_skip(parent.end);
    return;
  }
  state_ = State::header;
  box_start_ = pos_;
  have_ = 0;
  need_ = 8;
}

void Mp4BoxGuard::Reading::finish_header() {
  const Frame& parent = stack_[depth_ - 1];
  const uint32_t size32 = rb32(buf_);
  uint32_t type = rb32(buf_ + 4);
  const int64_t room = parent.end == kNoEnd ? kNoEnd : parent.end - box_start_;
  if (parent.type != kRoot && parent.type != fourcc("moov") &&
      (type == fourcc("trak") || type == fourcc("mdat"))) {
    // A track or media data inside anything but the top level or the movie ends the container.
    enter_skip(parent.end);
    return;
  }
  int64_t payload;
  if (size32 == 1 && room >= 16) {
    if (need_ == 8) {
      need_ = 16;  // a 64-bit size follows
      return;
    }
    const uint64_t size64 = rb64(buf_ + 8);
    if (size64 < 16 || size64 > static_cast<uint64_t>(kNoEnd)) {
      enter_skip(parent.end);  // the demuxer stops reading this container
      return;
    }
    payload = std::min<int64_t>(static_cast<int64_t>(size64) - 16, room - 16);
  } else if (size32 == 0) {
    payload = room == kNoEnd ? kNoEnd - pos_ : room - 8;
  } else if (size32 < 8) {
    enter_skip(parent.end);
    return;
  } else {
    payload = std::min<int64_t>(int64_t{size32} - 8, room == kNoEnd ? kNoEnd - pos_ : room - 8);
  }
  payload = std::min(payload, kNoEnd - pos_);
  box_type_ = type;
  payload_start_ = pos_;
  box_end_ = pos_ + payload;
  have_ = 0;

  if (type == fourcc("cmov")) {
    refuse("compressed movie header");
    return;
  }
  if (read_whole(type) && payload > kMaxWholeBox) {
    refuse("configuration box larger than any codec needs");
    return;
  }
  if (type == fourcc("esds")) {
    start_esds(payload);
    enter_skip(box_end_);
    return;
  }
  if ((type == fourcc("free") || type == fourcc("hoov")) && payload >= 8) {
    // A movie header hidden in a free box is read as the movie: look at its first child's type.
    state_ = State::collect;
    need_ = 8;
    return;
  }
  if (type == fourcc("moov")) tally_->movie_seen = true;
  if (type == fourcc("moof") && !count_fragment_records(1)) return;
  if (type == fourcc("trak") && box_start_ > tally_->first_fragment) {
    refuse("track after the fragments");
    return;
  }
  if (is_container(type) && depth_ < kMaxDepth) {
    push(type, box_end_);
    return;
  }
  if (type == fourcc("meta") && depth_ < kMaxDepth && payload > 8) {
    stack_[depth_++] = {type, box_end_};
    state_ = State::meta_scan;
    meta_word_ = pos_;
    have_ = 4;  // the word before the first one is nothing the scan can match
    std::memset(buf_, 0, 4);
    need_ = 8;
    return;
  }
  const size_t head = table_head_bytes(type);
  // A handler or user-type box too short for what the guard looks at holds no count.
  const bool no_counts = type == fourcc("hdlr") || type == fourcc("uuid");
  if (head == 0 || (no_counts && payload < static_cast<int64_t>(head))) {
    enter_skip(box_end_);
    return;
  }
  if (payload < static_cast<int64_t>(head)) {
    // The demuxer would take the counts from the bytes after the box.
    refuse("table box shorter than its counts");
    return;
  }
  state_ = State::collect;
  need_ = head;
  records_left_ = 0;
}

// Asks for a table's head to be `head` bytes long when fewer were collected: true while those are
// still to come, or when the box is too short to hold them (which refuses it).
bool Mp4BoxGuard::Reading::head_pending(size_t head) {
  if (need_ >= head) return false;
  if (box_end_ - payload_start_ < static_cast<int64_t>(head)) {
    refuse("table box shorter than its counts");
    return true;
  }
  need_ = head;
  return true;
}

bool Mp4BoxGuard::Reading::fits(uint64_t entries, uint64_t entry_bytes, uint64_t fixed_bytes) {
  const auto payload = static_cast<uint64_t>(box_end_ - payload_start_);
  if (payload < fixed_bytes || saturating_mul(entries, entry_bytes) > payload - fixed_bytes) {
    return refuse("table larger than its box");
  }
  return true;
}

void Mp4BoxGuard::Reading::finish_collect() {
  const uint32_t type = box_type_;
  if (entries_) {
    read_sample_entry();
    return;
  }
  const uint8_t version = buf_[0];
  const uint32_t flags = rb32(buf_) & 0xFFFFFF;
  if (records_left_ > 0) {
    // One entry of a table the guard reads through.
    if (type == fourcc("stsc")) {
      track_.max_chunk_samples = std::max<uint64_t>(track_.max_chunk_samples, rb32(buf_ + 4));
      update_track();
    } else if (type == fourcc("stts")) {
      track_.unit_durations = rb32(buf_ + 4) == 1;
      update_track();
    }
    if (refused()) return;
    if (--records_left_ > 0) {
      have_ = 0;
      return;
    }
    enter_skip(box_end_);
    return;
  }
  switch (type) {
    case fourcc("free"):
    case fourcc("hoov"): {
      const uint32_t child = rb32(buf_ + 4);
      if ((child == fourcc("mvhd") || child == fourcc("cmov")) && depth_ < kMaxDepth) {
        // The demuxer goes back to the payload's start and reads it as the movie.
        state_ = State::header;
        box_start_ = payload_start_;
        stack_[depth_++] = {fourcc("moov"), box_end_};
        have_ = 8;
        finish_header();
        return;
      }
      enter_skip(box_end_);
      return;
    }
    case fourcc("stts"): {
      const uint32_t count = rb32(buf_ + 4);
      if (!fits(count, 8, 8)) return;
      if (in_track_) {
        track_.unit_durations = false;
        update_track();
        if (refused()) return;
      }
      if (in_track_ && count == 1) {
        records_left_ = 1;
        have_ = 0;
        need_ = 8;
        return;
      }
      break;
    }
    case fourcc("ctts"):
      if (!fits(rb32(buf_ + 4), 8, 8)) return;
      break;
    case fourcc("stsc"): {
      const uint32_t count = rb32(buf_ + 4);
      if (!fits(count, 12, 8)) return;
      if (in_track_ && count > 0) {
        records_left_ = count;
        have_ = 0;
        need_ = 12;
        return;
      }
      break;
    }
    case fourcc("stss"):
    case fourcc("stps"):
      if (!fits(rb32(buf_ + 4), 4, 8)) return;
      break;
    case fourcc("stco"):
    case fourcc("co64"): {
      const uint32_t count = rb32(buf_ + 4);
      if (!fits(count, type == fourcc("co64") ? 8 : 4, 8)) return;
      if (in_track_) {
        track_.chunk_count = count;
        update_track();
      }
      break;
    }
    case fourcc("stsz"): {
      const uint32_t sample_size = rb32(buf_ + 4);
      const uint32_t count = rb32(buf_ + 8);
      if (sample_size == 0 && !fits(count, 4, 12)) return;
      if (in_track_) {
        track_.stsz_count = count;
        update_track();
      }
      break;
    }
    case fourcc("stz2"): {
      const uint32_t field_bits = buf_[7];
      const uint32_t count = rb32(buf_ + 8);
      if (!fits((saturating_mul(count, field_bits) + 7) / 8, 1, 12)) return;
      if (in_track_) {
        track_.stsz_count = count;
        update_track();
      }
      break;
    }
    case fourcc("elst"):
      if (!fits(rb32(buf_ + 4), version == 1 ? 20 : 12, 8)) return;
      break;
    case fourcc("sbgp"): {
      if (version == 1 && head_pending(16)) return;
      if (!fits(rb32(buf_ + need_ - 4), 8, need_)) return;
      break;
    }
    case fourcc("trun"): {
      const uint32_t count = rb32(buf_ + 4);
      const uint64_t fixed = 8 + ((flags & 0x1) ? 4 : 0) + ((flags & 0x4) ? 4 : 0);
      const uint64_t per_sample = 4 * static_cast<uint64_t>(std::popcount(flags & 0xF00));
      if (!fits(count, per_sample, fixed)) return;
      if (!count_samples(count)) return;
      break;
    }
    case fourcc("senc"): {
      const uint32_t count = rb32(buf_ + 4);
      if ((flags & 0x2) && !fits(count, 2, 8)) return;
      if (!count_samples(count)) return;
      break;
    }
    case fourcc("saiz"): {
      const size_t head = 4 + ((flags & 0x1) ? 8 : 0) + 5;
      if (head_pending(head)) return;
      const uint8_t default_size = buf_[head - 5];
      if (default_size == 0 && !fits(rb32(buf_ + head - 4), 1, head)) return;
      break;
    }
    case fourcc("sidx"): {
      const size_t head = version == 0 ? 24 : 32;
      if (head_pending(head)) return;
      const uint32_t references = static_cast<uint32_t>(buf_[head - 2]) << 8 | buf_[head - 1];
      if (!fits(references, 12, head)) return;
      if (!count_fragment_records(references)) return;
      break;
    }
    case fourcc("tfra"): {
      // Read only when the demuxer looks for a fragment index at the end of the file; it reads
      // as many entries as the count says, whatever the box holds.
      const uint32_t lengths = rb32(buf_ + 8);
      const uint64_t entry = (version == 1 ? 16 : 8) + ((lengths >> 4) & 3) + 1 +
                             ((lengths >> 2) & 3) + 1 + (lengths & 3) + 1;
      const uint32_t count = rb32(buf_ + 12);
      if (!fits(count, entry, 16)) return;
      if (!count_fragment_records(count)) return;
      break;
    }
    case fourcc("uuid"): {
      // A smooth-streaming manifest is copied whole into zeroed memory before it is read.
      static const uint8_t kManifest[16] = {0xa5, 0xd4, 0x0b, 0x30, 0xe8, 0x14, 0x11, 0xdd,
                                            0xba, 0x2f, 0x08, 0x00, 0x20, 0x0c, 0x9a, 0x66};
      if (std::memcmp(buf_, kManifest, 16) == 0 && box_end_ - payload_start_ > kMaxWholeBox) {
        refuse("configuration box larger than any codec needs");
        return;
      }
      break;
    }
    case fourcc("dref"):
      // Each data reference is a box of at least 12 bytes.
      if (!fits(rb32(buf_ + 4), 12, 8)) return;
      break;
    case fourcc("keys"):
      // Each metadata key is at least its size and namespace.
      if (!fits(rb32(buf_ + 4), 8, 8)) return;
      break;
    case fourcc("saio"): {
      const size_t head = 4 + ((flags & 0x1) ? 8 : 0) + 4;
      if (head_pending(head)) return;
      if (!fits(rb32(buf_ + head - 4), version == 0 ? 4 : 8, head)) return;
      break;
    }
    case fourcc("sgpd"): {
      // Version 1 gives a default entry length, version 2 and later a default description index.
      const size_t head = 4 + 4 + (version == 1 ? 4 : 0) + (version >= 2 ? 4 : 0) + 4;
      if (head_pending(head)) return;
      if (!fits(rb32(buf_ + head - 4), 1, head)) return;
      break;
    }
    case fourcc("hdlr"):
      // Inside a track every handler box sets the stream's type from the kinds it knows.
      if (in_track_) {
        const uint32_t handler = rb32(buf_ + 8);
        if (handler == fourcc("soun")) {
          track_.kind = Track::Kind::audio;
        } else if (handler == fourcc("vide") || handler == fourcc("subp") ||
                   handler == fourcc("clcp")) {
          track_.kind = Track::Kind::other;
        }
        update_track();
      }
      break;
    case fourcc("stsd"):
      if (rb32(buf_ + 4) > 0) {
        records_left_ = std::min<uint32_t>(rb32(buf_ + 4), 1024);
        entries_ = true;
        next_entry();
        return;
      }
      break;
    default: break;
  }
  if (!refused()) enter_skip(box_end_);
}

// The next sample description of an stsd box, or the end of the box.
void Mp4BoxGuard::Reading::next_entry() {
  if (records_left_ == 0 || box_end_ - pos_ < 8) {
    entries_ = false;
    enter_skip(box_end_);
    return;
  }
  state_ = State::collect;
  entry_start_ = pos_;
  have_ = 0;
  need_ = 8;
}

// An audio sample description sets how many samples of a chunk go into one index entry: a version 1
// or 2 description gives its frames per packet, some codecs have a fixed one, PCM has none (1024).
void Mp4BoxGuard::Reading::read_sample_entry() {
  const int64_t size = rb32(buf_);
  if (need_ == 8) {
    if (size < 8) {  // the demuxer stops at a description this short
      entries_ = false;
      enter_skip(box_end_);
      return;
    }
    // The demuxer reads a description's child boxes up to its own size, not its box's end.
    if (size > box_end_ - entry_start_) {
      refuse("sample description larger than its box");
      return;
    }
    need_ = static_cast<size_t>(std::min<int64_t>(68, size));
    entry_end_ = entry_start_ + size;
    window_ = prev_window_ = 0;
    esds_.step = Esds::Step::off;
    if (need_ > 8) return;
  }
  if (!scan_entry(buf_ + 8, have_ - 8, entry_start_ + 8)) return;
  if (in_track_) {
    const uint32_t format = rb32(buf_ + 4);
    const uint32_t version = have_ >= 18 ? (uint32_t{buf_[16]} << 8 | buf_[17]) : 0;
    uint64_t frames = 0;
    if (version == 1 && have_ >= 40) frames = rb32(buf_ + 36);
    if (version == 2 && have_ >= 68) frames = rb32(buf_ + 64);
    if (format == fourcc("MAC3") || format == fourcc("MAC6")) frames = 6;
    if (format == fourcc("ima4")) frames = 64;
    if (format == fourcc("agsm")) frames = 160;
    const uint64_t piece = frames >= 160 ? frames : frames > 1 ? (1024 / frames) * frames : 1024;
    track_.piece_samples = track_.described ? std::min(track_.piece_samples, piece) : piece;
    track_.described = true;
    update_track();
    if (refused()) return;
  }
  --records_left_;
  const int64_t end = entry_start_ + size;
  have_ = 0;
  if (end <= pos_) {
    next_entry();
    return;
  }
  state_ = State::skip;
  skip_start_ = pos_;
  skip_end_ = end;
}

// Looks through a sample description's bytes, four at a time at every offset, for a counted table.
bool Mp4BoxGuard::Reading::scan_entry(const uint8_t* bytes, size_t size, int64_t position) {
  for (size_t i = 0; i < size; ++i) {
    if (esds_.step != Esds::Step::off && !esds_byte(bytes[i])) return false;
    prev_window_ = prev_window_ << 8 | window_ >> 24;
    window_ = window_ << 8 | bytes[i];
    if (is_counted_table(window_)) return refuse("sample table inside a sample description");
    // An esds box among the description's children: its size is the word before its type (0: to
    // the end of the description), and the description's end cuts it.
    if (window_ == fourcc("esds") && esds_.step == Esds::Step::off &&
        (prev_window_ >= 8 || prev_window_ == 0)) {
      const int64_t rest = entry_end_ - (position + static_cast<int64_t>(i) + 1);
      start_esds(prev_window_ == 0 ? rest : std::min<int64_t>(int64_t{prev_window_} - 8, rest));
    }
  }
  return true;
}

void Mp4BoxGuard::Reading::start_esds(int64_t payload_bytes) {
  esds_ = Esds{};
  esds_.step = Esds::Step::skip;
  esds_.left = payload_bytes;
  esds_.count = 4;  // version and flags
}

// One byte of an esds box, read as the demuxer reads it: the ES descriptor (or a 2-byte ID), then
// the decoder configuration descriptor, whose specific-info descriptor's length the demuxer
// allocates. False when that length runs past the box.
bool Mp4BoxGuard::Reading::esds_byte(uint8_t byte) {
  Esds& e = esds_;
  if (e.left <= 0) {
    e.step = Esds::Step::off;
    return true;
  }
  --e.left;
  switch (e.step) {
    case Esds::Step::off: break;
    case Esds::Step::skip:
      if (--e.count == 0) e.step = Esds::Step::tag;
      break;
    case Esds::Step::tag:
      e.tag = byte;
      e.length = 0;
      e.length_bytes = 0;
      e.step = Esds::Step::length;
      break;
    case Esds::Step::length:
      e.length = e.length << 7 | (byte & 0x7F);
      if ((byte & 0x80) != 0 && ++e.length_bytes < 4) break;
      if (e.phase == 0) {
        // An ES descriptor: its ID and flags, then what the flags add; any other: a 2-byte ID.
        e.phase = 1;
        e.step = e.tag == 0x03 ? Esds::Step::es_fields : Esds::Step::skip;
        e.count = e.tag == 0x03 ? 3 : 2;
      } else if (e.phase == 1) {
        if (e.tag != 0x04) {
          e.step = Esds::Step::off;
          break;
        }
        e.phase = 2;
        e.step = Esds::Step::skip;
        e.count = 13;  // object type, stream type, buffer size, the two bit rates
      } else {
        e.step = Esds::Step::off;
        if (e.tag == 0x05 && e.length > e.left)
          return refuse("codec configuration longer than its box");
      }
      break;
    case Esds::Step::es_fields:
      if (--e.count > 0) break;
      e.count = ((byte & 0x80) ? 2 : 0) + ((byte & 0x20) ? 2 : 0);
      e.step = (byte & 0x40) ? Esds::Step::url_length
               : e.count > 0 ? Esds::Step::skip
                             : Esds::Step::tag;
      break;
    case Esds::Step::url_length:
      e.count += byte;
      e.step = e.count > 0 ? Esds::Step::skip : Esds::Step::tag;
      break;
  }
  return true;
}

void Mp4BoxGuard::Reading::skip_done() {
  if (entries_) {
    next_entry();
  } else {
    after_box();
  }
}

void Mp4BoxGuard::Reading::enter_skip(int64_t end) {
  have_ = 0;
  if (end <= pos_) {
    after_box();
    return;
  }
  state_ = State::skip;
  skip_start_ = pos_;
  skip_end_ = end;
}

// The box before pos_ is done: leave every container that ends here, then read the next header.
void Mp4BoxGuard::Reading::after_box() {
  while (depth_ > 1 && stack_[depth_ - 1].end <= pos_) {
    if (stack_[depth_ - 1].type == fourcc("trak")) in_track_ = false;
    --depth_;
  }
  if (depth_ == 1 && pos_ == kNoEnd) {
    state_ = State::done;
    return;
  }
  start_box_header();
}

void Mp4BoxGuard::Reading::push(uint32_t type, int64_t end) {
  stack_[depth_++] = {type, end};
  if (type == fourcc("trak")) {
    track_ = Track{};
    track_.box = box_start_;
    in_track_ = true;
    if (!tally_->add_track(box_start_)) return;
  }
  start_box_header();
}

// Each fragment (moof), fragment reference (sidx) and fragment index entry (tfra) gives the
// demuxer's fragment index an entry with a record for every track, about twice an index entry's
// size; they count against the same bound. Those records are made for the tracks that exist when
// the entry is made, and the demuxer (FFmpeg 5.1) reads through a null record when a seek looks up
// a track that came later. A well-formed file has its movie, with every track, before its
// fragments, so the guard refuses a fragment before it has seen a movie box with a track (a movie
// in a free box does not count: the demuxer reads it as one only on a second pass over the file,
// after the fragments), and a track that stands after a fragment in the file (an earlier one read
// again, when the demuxer goes back to the start after its probe, is the same track).
bool Mp4BoxGuard::Reading::count_fragment_records(uint64_t entries) {
  if (!tally_->movie_seen || tally_->tracks == 0) return refuse("fragment before any track");
  tally_->first_fragment = std::min(tally_->first_fragment, box_start_);
  return count_samples(saturating_mul(saturating_mul(entries, tally_->tracks), 2));
}

// What the box being read declares.
bool Mp4BoxGuard::Reading::count_samples(uint64_t samples) {
  return tally_->count(box_start_, samples);
}

// The index entries the demuxer will build for the track: one per sample, or for uncompressed
// audio (one stts entry of duration 1) one per piece of each chunk. A track whose handler leaves its
// type open may go either way. What was counted for the track is never taken back.
void Mp4BoxGuard::Reading::update_track() {
  if (!in_track_) return;
  const uint64_t by_chunks =
      saturating_mul(track_.chunk_count,
                     (track_.max_chunk_samples + track_.piece_samples - 1) / track_.piece_samples);
  uint64_t entries = track_.stsz_count;
  if (track_.unit_durations && track_.kind == Track::Kind::audio) entries = by_chunks;
  if (track_.unit_durations && track_.kind == Track::Kind::unknown)
    entries = std::max(entries, by_chunks);
  tally_->count(track_.box, entries);
}

}  // namespace vel
