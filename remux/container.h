// Which inputs the bridge opens with the MP4 demuxer straight away.
//
// Every stream the worker hands over is an MP4 file that begins with its file-type box. For such an
// input, probing would run each of FFmpeg's several hundred demuxers (and the outside libraries some
// of them call) over the first bytes, and the stream-info pass would open decoders and decode frames,
// only to learn what the MP4 header already says: the codecs with their configuration records and
// the picture and sound parameters. Together that is a few MiB of a process that otherwise holds two
// packets, so the bridge skips both for MP4 and keeps them for anything else.
#pragma once

#include <cstddef>
#include <cstdint>

namespace remux {

// The bytes the decision needs: a box header and the major brand.
inline constexpr size_t kContainerHeadBytes = 12;

// True when `head` (the first `size` bytes of an input) begins with an ISO base media file-type box
// ("ftyp", at least 16 bytes long) whose major brand is not one of the image brands (JPEG 2000,
// JPEG XL) that FFmpeg's probe hands to its image demuxers instead.
bool begins_with_mp4_file_type(const uint8_t* head, size_t size);

}  // namespace remux
