// Decoding, audio output and presentation: placeholders until those pieces land. The decode threads
// only wait for the end of the session; the audio callback plays silence.
#include <cstring>

#include "engine.h"
#include "player_state.h"

namespace tube {

void* video_thread(void*) {
  Locked hold;
  while (!P.abort) timed_wait_locked(100);
  return nullptr;
}

void* audio_thread(void*) {
  Locked hold;
  while (!P.abort) timed_wait_locked(100);
  return nullptr;
}

void SDLCALL audio_callback(void*, Uint8* stream, int len) { std::memset(stream, 0, len); }

void release_presented_picture() {}
void release_presenter() {}
void join_route_thread() {}

}  // namespace tube

void MVTube_setPaused(bool) {}
void MVTube_setGain(float) {}
bool MVTube_setAudioMode(int) { return false; }
bool MVTube_paint(SDL_Surface*, const SDL_Rect*, bool) { return false; }
bool MVTube_draw(SDL_Surface*, const SDL_Rect*) { return false; }
