// The cap on FFmpeg's single allocations in a program that owns its process (the bridge, the
// service): av_max_alloc is process-wide, so the engine, which lives in the host's process, does not
// set it (its source bytes go through Mp4BoxGuard instead).
//
// 64 MiB is far above any legitimate single allocation on our media: a 4K picture plane is about
// 8 MiB, and the largest table the box guard lets through, a stream index of kMaxDeclaredSamples
// entries of 24 bytes with av_fast_realloc's extra sixteenth, is about 51 MiB (a constant-size sample
// table for the same count is 8 MiB). A refused allocation is FFmpeg's AVERROR(ENOMEM), which the
// programs turn into their ordinary failure.
#pragma once

#include <cstddef>

extern "C" {
#include <libavutil/mem.h>
}

namespace vel {

inline constexpr size_t kMaxFfmpegAllocation = size_t{64} << 20;

inline void cap_ffmpeg_allocations() { av_max_alloc(kMaxFfmpegAllocation); }

}  // namespace vel
