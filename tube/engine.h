// Entry points that live in the engine's other files, gathered for the table in engine.cc.
#pragma once

#include <SDL2/SDL.h>

#include "tube_api.h"

namespace tube {
// Ends the running session (joins every thread, frees its state); keeps the audio device.
void close_session();
// Frees the shown picture and its surface (host thread).
void release_presented_picture();
// Frees the presentation scaler (host thread, at quit).
void release_presenter();
// Joins a finished output-switch thread, if one was started.
void join_route_thread();
}  // namespace tube

void MVTube_seek(double seconds);
void MVTube_setPaused(bool paused);
void MVTube_setGain(float gain);
bool MVTube_setAudioMode(int mode);
bool MVTube_paint(SDL_Surface* surface, const SDL_Rect* rect, bool force);
bool MVTube_draw(SDL_Surface* surface, const SDL_Rect* rect);
