// Presentation: picks the picture that is due by the clock, drops late ones, and blits it fitted and
// centred into the host's rectangle. Pictures normally arrive at the rectangle's size already, so the
// picture's own pixels are wrapped in a surface without copying. Runs on the host's thread only.
#include <algorithm>
#include <cmath>

#include "engine.h"
#include "fit.h"
#include "log.h"
#include "player_state.h"

namespace tube {
namespace {

// Host thread only.
AVFrame* last_frame = nullptr;
SDL_Surface* frame_surface = nullptr;
bool frame_borrowed = false;
int frame_width = 0, frame_height = 0;
bool frame_current = false;  // the surface holds the shown picture's pixels
SDL_Rect last_bounds{0, 0, 0, 0};
SwsContext* present_sws = nullptr;

void free_surface() {
  if (frame_surface) SDL_FreeSurface(frame_surface);
  frame_surface = nullptr;
  frame_borrowed = false;
  frame_current = false;
  frame_width = frame_height = 0;
}

bool wraps(const AVFrame* f, int w, int h) { return f->format == AV_PIX_FMT_BGRA && f->width == w && f->height == h; }

// Replaces the shown picture. A surface that borrows the old picture's pixels must not outlive
// them: it is re-pointed at the new picture when that can be wrapped as it is, otherwise freed. A
// surface of our own still holds the old picture, so it must be converted again before it is shown.
void replace_shown(AVFrame* pic) {
  if (frame_borrowed) {
    if (wraps(pic, frame_width, frame_height)) {
      frame_surface->pixels = pic->data[0];
      frame_surface->pitch = pic->linesize[0];
    } else {
      free_surface();
    }
  } else {
    frame_current = false;
  }
  av_frame_free(&last_frame);
  last_frame = pic;
}

bool paint(SDL_Surface* surface, const SDL_Rect* rect, bool force) {
  if (!surface || !rect) return false;
  AVFrame* taken = nullptr;
  {
    Locked hold;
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
          if (P.pic_count > 1 && pic.time < p - 0.06) {
            av_frame_free(&pic.frame);
            P.pic_head = (P.pic_head + 1) % kPictureSlots;
            P.pic_count--;
            P.dropped++;
            P.win_late++;
            continue;
          }
          take = pic.time <= p + 0.004 || P.show_next;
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
    broadcast();
  }
  if (taken) replace_shown(taken);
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
  bool reuse = !taken && frame_surface && frame_current && frame_width == w && frame_height == h;
  if (!reuse) {
    uint32_t t0 = SDL_GetTicks();
    if (wraps(last_frame, w, h)) {
      if (frame_surface && frame_borrowed && frame_width == w && frame_height == h) {
        frame_surface->pixels = last_frame->data[0];
        frame_surface->pitch = last_frame->linesize[0];
      } else {
        free_surface();
        frame_surface = SDL_CreateRGBSurfaceWithFormatFrom(last_frame->data[0], w, h, 32, last_frame->linesize[0],
                                                           SDL_PIXELFORMAT_ARGB8888);
        if (!frame_surface) return false;
        frame_borrowed = true;
        frame_width = w;
        frame_height = h;
      }
    } else {
      if (frame_borrowed || (frame_surface && (frame_width != w || frame_height != h))) free_surface();
      if (!frame_surface) {
        frame_surface = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
        if (!frame_surface) return false;
        frame_width = w;
        frame_height = h;
      }
      present_sws = sws_getCachedContext(present_sws, pw, ph, static_cast<AVPixelFormat>(last_frame->format), w, h,
                                         AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (!present_sws) return false;
      SDL_LockSurface(frame_surface);
      uint8_t* dst[4] = {static_cast<uint8_t*>(frame_surface->pixels), nullptr, nullptr, nullptr};
      int dst_stride[4] = {frame_surface->pitch, 0, 0, 0};
      int rows = sws_scale(present_sws, last_frame->data, last_frame->linesize, 0, ph, dst, dst_stride);
      SDL_UnlockSurface(frame_surface);
      if (rows < h) return false;
    }
    frame_current = true;
    SDL_SetSurfaceBlendMode(frame_surface, SDL_BLENDMODE_NONE);
    uint32_t now = SDL_GetTicks();
    Locked hold;
    P.win_shown++;
    P.win_upload_ms += now - t0;
    if (now - P.win_start > 9999) {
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
  SDL_Rect dst{rect->x + (rect->w - w) / 2, rect->y + (rect->h - h) / 2, w, h};
  return SDL_BlitSurface(frame_surface, nullptr, surface, &dst) == 0;
}

}  // namespace

void release_presented_picture() {
  free_surface();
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
