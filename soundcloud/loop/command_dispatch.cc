/*
 * Routes each command by its name to a task or an in-place handler. Work of one kind shares a
 * slot: the old task is aborted before its successor is started there, so the newest command wins.
 * Playback also shares state with its task, through the stream id and the paused flag.
 */
#include "loop/command_dispatch.h"

#include "catalog/json_fields.h"
#include "loop/command_line.h"
#include "loop/login.h"

namespace vel::soundcloud {

bool CommandDispatcher::dispatch(const json& command) {
  const std::string cmd = command_name(command);
  if (cmd == "quit") return false;
  if (cmd == "play" || cmd == "seek") {
    auto id = stream_id_of(command);
    // A command without a valid id returns before any state changes, so the current track plays
    // on.
    if (!id) {
      emit_error("track_invalid", command);
      return true;
    }
    // The new id is stored before the old task is aborted, so decoding that the old task handed to a
    // blocking thread sees the change and stops writing.
    state->current_stream_id = *id;
    state->paused = true_member(command, "paused");
    abort_task(slots.playback);
    slots.playback = start_task(io, run_playback_task, command, config, pcm, state);
  } else if (cmd == "stop") {
    // Clearing the id comes before the aborts, for the same reason as in "play". Catalog and login
    // tasks carry on.
    state->current_stream_id = 0;
    abort_task(slots.playback);
    abort_task(slots.cover);
    abort_task(slots.lyrics);
  } else if (cmd == "pause") {
    state->paused = true;
  } else if (cmd == "resume") {
    state->paused = false;
  } else if (cmd == "login") {
    abort_task(slots.login);
    // A local copy lets the lambda capture the value instead of the dispatcher.
    auto limit = ytdlp_time_limit;
    slots.login = start_task(
        io,
        [limit](TaskHandle task, json command, std::shared_ptr<const ServiceConfig> config) {
          return run_login(std::move(task), std::move(command), std::move(config), limit);
        },
        command, config);
  } else if (cmd == "search" || cmd == "resolve" || cmd == "search_playlists" || cmd == "playlist_tracks" ||
             cmd == "saved_tracks") {
    // These five commands share one slot, so a new search also aborts a playlist still loading.
    abort_task(slots.catalog);
    slots.catalog = start_task(io, run_catalog_task, command, config, cache);
  } else if (cmd == "cover") {
    abort_task(slots.cover);
    slots.cover = start_task(io, fetch_cover, command, config);
  } else if (cmd == "lyrics") {
    abort_task(slots.lyrics);
    slots.lyrics = start_task(io, fetch_lyrics, command, config);
  } else if (cmd == "favorite" || cmd == "check_favorite") {
    if (!handle_favorite(command, cmd == "favorite", *config).ok()) emit_event(echo_event("favorite_error", command));
  } else if (cmd == "source_link") {
    handle_source_link(command);
  } else {
    emit_error("command_invalid", command);
  }
  return true;
}

void CommandDispatcher::shut_down() {
  // The id is cleared first so that decoding still on a blocking thread stops writing.
  state->current_stream_id = 0;
  abort_task(slots.playback);
  abort_task(slots.catalog);
  abort_task(slots.cover);
  abort_task(slots.lyrics);
  abort_task(slots.login);
}

}  // namespace vel::soundcloud
