// The work behind each command that the loop does not do itself. The loop starts these as tasks in its
// slots (or, for "favorite", "check_favorite" and "source_link", calls them in place); each one lives in
// its own file and owns its own events. The loop's own checks, state changes and slot handling do not
// depend on them.
#pragma once

#include <asio.hpp>

#include <memory>
#include <optional>
#include <string>

#include "loop/events.h"
#include "loop/result.h"
#include "loop/service_config.h"
#include "loop/shared_state.h"
#include "loop/task_slots.h"

namespace vel::soundcloud {

// The results cache of the catalog commands, shared with every catalog task.
struct CatalogCache;
std::shared_ptr<CatalogCache> make_catalog_cache();

// "search", "resolve", "search_playlists", "playlist_tracks", "saved_tracks".
asio::awaitable<void> run_catalog_task(TaskHandle task, json command, std::shared_ptr<const ServiceConfig> config,
                                       std::shared_ptr<CatalogCache> cache);

// "play" and "seek".
asio::awaitable<void> run_playback_task(TaskHandle task, json command, std::shared_ptr<const ServiceConfig> config,
                                        std::shared_ptr<PcmChannel> pcm, std::shared_ptr<PlaybackState> state);

// "cover" and "lyrics".
asio::awaitable<void> fetch_cover(TaskHandle task, json command, std::shared_ptr<const ServiceConfig> config);
asio::awaitable<void> fetch_lyrics(TaskHandle task, json command, std::shared_ptr<const ServiceConfig> config);

// "favorite" (save = true) and "check_favorite": on success it has written "favorite"; on failure it
// returns the reason, which the loop drops when it writes "favorite_error".
Result<> handle_favorite(const json& command, bool save, const ServiceConfig& config);

// "source_link": writes its event or nothing.
void handle_source_link(const json& command);

}  // namespace vel::soundcloud
