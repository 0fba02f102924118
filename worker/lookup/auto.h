// The automatic official-video lookup behind "prepare" with source "auto".
//
// It searches for the song's official music video, widens the search with a plain search and the music
// catalog (in parallel) when the first search gives nothing acceptable, ranks the accepted entries,
// resolves the two best in parallel and confirms the resolved video's identity before it returns it.
// Every task answers into a slot of its own, so it can always deliver and end even when nobody waits
// for it any more; the tasks' contexts end when the lookup moves on, which stops their network work.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "context.h"
#include "lookup/search.h"
#include "protocol/command.h"
#include "protocol/error.h"
#include "protocol/event.h"
#include "resolve/choice.h"

namespace mvw {

class worker;

// What the lookup uses of the worker. The worker fills it with its own search, catalog and resolution;
// tests fill it with scripted ones. The functions are called from several threads at once.
struct AutoDeps {
  // The video search and the catalog: a cached empty answer may come as an empty list.
  std::function<Error(const vel::ContextPtr&, const std::string&, std::vector<video>&)> search;
  std::function<Error(const vel::ContextPtr&, const std::string&, std::vector<video>&)> catalog;
  // One candidate through the player data, confirmed (`resolveOfficialMV`).
  std::function<Error(const vel::ContextPtr&, const command&, const video&, choice&)> resolveOfficial;
  // The bounded yt-dlp run for a source and quality, unconfirmed.
  std::function<Error(const vel::ContextPtr&, const std::string&, int64_t, choice&)> extractor;
  std::function<void(const Event&)> emit;
  std::function<void(const std::string&)> diagnostic;
};

// The lookup itself, on the given functions.
Error autoResolveWith(const std::shared_ptr<const AutoDeps>& deps, const vel::ContextPtr& ctx, const command& c,
                      choice& out);

// `resolveVideo` of the candidate's source without yt-dlp, then the identity confirmation.
Error resolveOfficialMV(worker& w, const vel::ContextPtr& ctx, const command& c, const video& candidate,
                        choice& out);

}  // namespace mvw
