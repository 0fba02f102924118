// The read path of a seekable source: an AVIOContext over the one that really reads (the engine:
// FFmpeg's own protocol for files and single URLs, the chunked reader for split sources; the bridge:
// its input channel) that shows every byte to an Mp4BoxGuard before the demuxer sees it, and fails
// the read with AVERROR_INVALIDDATA once the guard refuses.
//
// The context is made with AVIOContext's `direct` flag, so the demuxer's every seek reaches it and
// its buffer is bypassed for reads into the caller's memory (packets). The guard is then told which
// read after a seek refills the buffer, where a parse of boxes may begin (a fragment lookup starting
// a fresh top-level parse), and which only fetches bytes. The real reader below keeps its own
// buffer, so the requests that reach a file or a server stay what they were. Bytes pass unchanged;
// probing still sees the source's name, since the demuxer is opened with it.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
}

namespace vel {

// The demuxer's context over `inner`, seekable when inner is. With `owns_inner` closing it closes
// inner too (avio_closep); otherwise inner stays its maker's. nullptr when out of memory.
AVIOContext* open_guarded_input(AVIOContext* inner, bool owns_inner);
// Frees the context made above (and inner when it owns it); sets *outer to nullptr.
void close_guarded_input(AVIOContext** outer);
// Why the guard refused the source, or nullptr while it has not.
const char* guarded_input_refusal(const AVIOContext* outer);

// The most streams a demuxer may make of one source (AVFormatContext.max_streams, 1000 by default).
// The stream-info pass opens a decoder for each stream, and an MP4 track of 240 bytes makes one:
// a thousand of them took 650 MB (an AAC decoder's context alone is about 640 KiB). No real file
// carries more than a few dozen (a film with many subtitle languages).
inline constexpr int kMaxSourceStreams = 64;

// avformat_open_input of *fmt (allocated, its other settings made) reading through `guarded`, with
// at most kMaxSourceStreams streams; `url` names the source for probing (may be null) and `format`
// forces a demuxer (may be null). A demuxer takes a refused read for the end of its input and may
// open what it read before it, so a source the guard refused is refused whole: the demuxer is closed
// and the result is AVERROR_INVALIDDATA. On failure *fmt is null, as avformat_open_input leaves it;
// `guarded` stays its maker's either way.
int open_guarded_demuxer(AVFormatContext** fmt, AVIOContext* guarded, const char* url,
                         const AVInputFormat* format);

}  // namespace vel
