// The one place where FFmpeg version differences are handled. Debian 12 ships FFmpeg 5.1; the code
// must also build against 6.1 and later. Every switch on an FFmpeg version lives here.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

// The write callback of a custom AVIOContext takes a const buffer from libavformat 61 on.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
#define VEL_AVIO_WRITE_BUF const uint8_t*
#else
#define VEL_AVIO_WRITE_BUF uint8_t*
#endif

// Whether a decoded frame is a key frame (the key_frame field gave way to a flag).
inline bool vel_frame_is_key(const AVFrame* frame) {
#ifdef AV_FRAME_FLAG_KEY
  return (frame->flags & AV_FRAME_FLAG_KEY) != 0;
#else
  return frame->key_frame != 0;
#endif
}
