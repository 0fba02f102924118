// Presentation: picks the picture that is due by the clock, drops late ones, and draws it fitted and
// centred into the host's rectangle. Runs on the host's thread only.
//
// Pictures arrive from the video thread as planar YUV, normally already at the rectangle's size. The
// paint turns one into the host's own pixel format straight inside the host's surface: one pass, no
// picture of our own and no blit. Where that cannot be done safely (a surface format we do not
// know, a rectangle the surface clips, a width the scaler's vector code would write past), the
// picture is converted into an ARGB surface of our own, kept for redraws, and blitted.
#include <algorithm>
#include <cmath>

#include "engine.h"
#include "fit.h"
#include "log.h"
#include "player_state.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace tube {
namespace {

// The scaler's vector code turns rows in blocks of up to 32 pixels and may write past a row's end
// otherwise; only rectangles this many pixels wide are written straight into the host's surface.
constexpr int kDirectWidthStep = 32;

// While playing, a picture more than this far behind the clock is dropped as late (when another one
// waits behind it), and one at most this far ahead of it is due.
constexpr double kLateBehind = 0.06;
constexpr double kDueAhead = 0.004;
// The statistics log line comes once a window of more than this many milliseconds has passed.
constexpr uint32_t kStatsWindowMs = 9999;

// Host thread only.
AVFrame* last_frame = nullptr;  // the picture shown
// Fallback: last_frame converted to ARGB8888 in a buffer of our own (rows padded for the scaler),
// wrapped in an SDL surface for the blit.
uint8_t* rgb_pixels = nullptr;
SDL_Surface* rgb_surface = nullptr;
int rgb_width = 0, rgb_height = 0;
bool rgb_current = false;  // rgb_pixels hold last_frame
SDL_Rect last_bounds{0, 0, 0, 0};
SwsContext* present_sws = nullptr;

void free_rgb() {
  if (rgb_surface) SDL_FreeSurface(rgb_surface);
  rgb_surface = nullptr;
  av_freep(&rgb_pixels);
  rgb_width = rgb_height = 0;
  rgb_current = false;
}

// FFmpeg's pixel format with the memory layout of an SDL surface format, or none.
AVPixelFormat surface_pixel_format(Uint32 format) {
  switch (format) {
    case SDL_PIXELFORMAT_ARGB8888: return AV_PIX_FMT_RGB32;  // both: native-endian 32-bit words
    case SDL_PIXELFORMAT_XRGB8888: return AV_PIX_FMT_0RGB32;
    case SDL_PIXELFORMAT_ABGR8888: return AV_PIX_FMT_BGR32;
    case SDL_PIXELFORMAT_XBGR8888: return AV_PIX_FMT_0BGR32;
    case SDL_PIXELFORMAT_RGB565: return AV_PIX_FMT_RGB565;
    default: return AV_PIX_FMT_NONE;
  }
}

// Converts pic into w x h pixels of the given format at dst (bilinear when the sizes differ).
bool convert(const AVFrame* pic, uint8_t* dst, int pitch, int w, int h, AVPixelFormat format) {
  present_sws = sws_getCachedContext(present_sws, pic->width, pic->height, static_cast<AVPixelFormat>(pic->format),
                                     w, h, format, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!present_sws) return false;
  uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
  int pitches[4] = {pitch, 0, 0, 0};
  return sws_scale(present_sws, pic->data, pic->linesize, 0, pic->height, planes, pitches) >= h;
}

// Whether dst can be written straight into the host's surface. A surface that must be locked first
// (an RLE one, say) is left to SDL's blit.
bool direct_possible(SDL_Surface* surface, const SDL_Rect& dst) {
  if (SDL_MUSTLOCK(surface) || !surface->pixels) return false;
  if (surface_pixel_format(surface->format->format) == AV_PIX_FMT_NONE) return false;
  if (dst.w % kDirectWidthStep != 0) return false;
  const SDL_Rect& clip = surface->clip_rect;
  return dst.x >= clip.x && dst.y >= clip.y && dst.x + dst.w <= clip.x + clip.w && dst.y + dst.h <= clip.y + clip.h;
}

bool paint_direct(SDL_Surface* surface, const SDL_Rect& dst) {
  auto* at = static_cast<uint8_t*>(surface->pixels) + static_cast<ptrdiff_t>(dst.y) * surface->pitch +
             static_cast<ptrdiff_t>(dst.x) * surface->format->BytesPerPixel;
  return convert(last_frame, at, surface->pitch, dst.w, dst.h, surface_pixel_format(surface->format->format));
}

// Whether the fallback surface already holds last_frame at w x h, so a paint only blits it.
bool rgb_holds(int w, int h) { return rgb_current && rgb_width == w && rgb_height == h; }

// Makes the fallback surface hold last_frame at w x h. Returns false when it cannot.
bool build_rgb(int w, int h) {
  if (rgb_holds(w, h)) return true;
  if (rgb_width != w || rgb_height != h) {
    free_rgb();
    int pitch = FFALIGN(w * 4, 64) + 64;
    rgb_pixels = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(pitch) * h + 64));
    if (!rgb_pixels) return false;
    rgb_surface = SDL_CreateRGBSurfaceWithFormatFrom(rgb_pixels, w, h, 32, pitch, SDL_PIXELFORMAT_ARGB8888);
    if (!rgb_surface) {
      av_freep(&rgb_pixels);
      return false;
    }
    SDL_SetSurfaceBlendMode(rgb_surface, SDL_BLENDMODE_NONE);
    rgb_width = w;
    rgb_height = h;
  }
  rgb_current = convert(last_frame, rgb_pixels, rgb_surface->pitch, w, h, AV_PIX_FMT_RGB32);
  return rgb_current;
}

bool paint(SDL_Surface* surface, const SDL_Rect* rect, bool force) {
  if (!surface || !rect) return false;
  AVFrame* taken = nullptr;
  {
    Locked hold;
    int queued = P.pic_count;
    // An empty area keeps the last valid one as the decoder's target.
    if (rect->w > 0 && rect->h > 0) {
      P.paint_w = rect->w;
      P.paint_h = rect->h;
    }
    state_update_locked();
    if (P.active && P.has_video) {
      double p = now_position_locked();
      while (P.pic_count > 0) {
        Picture& pic = P.pictures[P.pic_head];
        bool take = false;
        if (P.state == MVTUBE_PLAYING) {
          if (P.pic_count > 1 && pic.time < p - kLateBehind) {
            av_frame_free(&pic.frame);
            P.pic_head = (P.pic_head + 1) % kPictureSlots;
            P.pic_count--;
            P.dropped++;
            P.win_late++;
            continue;
          }
          take = pic.time <= p + kDueAhead || P.show_next;
        } else {
          take = P.show_next;
        }
        if (!take) break;
        av_frame_free(&taken);
        taken = pic.frame;
        pic.frame = nullptr;
        P.pic_head = (P.pic_head + 1) % kPictureSlots;
        P.pic_count--;
        P.av_diff_ms = static_cast<int>(std::lround((pic.time - p) * 1000));
        if (P.show_next) {
          P.show_next = false;
          break;
        }
      }
    }
    // The shown picture gives way before the video thread hears of the freed slot, so that the
    // picture it makes next can reuse its buffer instead of the pool growing by one.
    if (taken) {
      av_frame_free(&last_frame);
      last_frame = taken;
      rgb_current = false;
    }
    // A freed slot is what the video thread may wait for; nothing waits for the paint otherwise, and
    // a broadcast at every paint would wake every waiting thread 60 times a second for nothing.
    if (P.pic_count != queued) broadcast();
  }
  if (!last_frame || rect->w <= 0 || rect->h <= 0) return false;
  int pw = last_frame->width, ph = last_frame->height;
  if (pw <= 0 || ph <= 0) return false;
  FitSize fit = fit_size(pw, ph, rect->w, rect->h);
  if (fit.w < 1 || fit.h < 1) return false;
  int w = static_cast<int>(fit.w), h = static_cast<int>(fit.h);
  bool same_bounds = rect->x == last_bounds.x && rect->y == last_bounds.y && rect->w == last_bounds.w &&
                     rect->h == last_bounds.h;
  if (!taken && same_bounds && !force) return false;
  last_bounds = *rect;
  SDL_Rect dst{rect->x + (rect->w - w) / 2, rect->y + (rect->h - h) / 2, w, h};
  uint32_t t0 = SDL_GetTicks();
  bool direct = direct_possible(surface, dst);
  bool built = direct || !rgb_holds(w, h);  // a picture converted now, not a redraw of one
  bool ok;
  if (direct) {
    ok = paint_direct(surface, dst);
  } else {
    ok = build_rgb(w, h) && SDL_BlitSurface(rgb_surface, nullptr, surface, &dst) == 0;
  }
  if (built && ok) {
    uint32_t now = SDL_GetTicks();
    Locked hold;
    P.win_shown++;
    P.win_upload_ms += now - t0;
    if (now - P.win_start > kStatsWindowMs) {
      if (P.win_start != 0) {
        double secs = (now - P.win_start) / 1000.0;
        Tube_log("video: %.1f pictures/s shown, %u late-dropped, upload %.1f ms, decoded %u dropped %u, A/V %+d ms",
                 P.win_shown / secs, P.win_late, P.win_upload_ms / std::max<uint32_t>(P.win_shown, 1), P.decoded,
                 P.dropped, P.av_diff_ms);
      }
      P.win_shown = P.win_late = 0;
      P.win_upload_ms = 0;
      P.win_start = now;
    }
  }
  return ok;
}

}  // namespace

void release_presented_picture() {
  free_rgb();
  av_frame_free(&last_frame);
  last_bounds = SDL_Rect{0, 0, 0, 0};
}

void release_presenter() {
  release_presented_picture();
  sws_freeContext(present_sws);
  present_sws = nullptr;
}

}  // namespace tube

bool MVTube_paint(SDL_Surface* surface, const SDL_Rect* rect, bool force) { return tube::paint(surface, rect, force); }
bool MVTube_draw(SDL_Surface* surface, const SDL_Rect* rect) { return tube::paint(surface, rect, true); }
