// The lookup task behind "search" and "prepare".
//
// One lookup runs at a time: a new one cancels the running one and raises the request number, so a
// cancelled or outdated task may still finish its work but sends nothing (a search that already
// finished before it was cancelled still answers). Each task runs on a detached thread; the program
// ends with _exit, so such a thread never outlives anything it uses.
#include <thread>

#include "protocol/worker.h"
#include "utf8.h"

namespace mvw {
namespace {

constexpr auto kSearchLimit = std::chrono::seconds(10);
constexpr auto kPrepareLimit = std::chrono::seconds(18);

}  // namespace

void worker::lookup(const command& c) {
  command copy = c;
  cancelLookup();
  auto ctx = vel::Context::with_timeout(vel::Context::background(),
                                        copy.Cmd == "search" ? kSearchLimit : kPrepareLimit);
  {
    std::lock_guard<std::mutex> lock(mu);
    std::weak_ptr<vel::Context> weak = ctx;
    cancel = [weak] {
      if (auto live = weak.lock()) live->cancel();
    };
    request = copy.Request;
  }
  std::thread([this, ctx, copy = std::move(copy)]() mutable { lookupTask(std::move(ctx), std::move(copy)); })
      .detach();
}

void worker::lookupTask(vel::ContextPtr ctx, command c) {
  if (testLookupStart) testLookupStart(ctx, c);
  if (c.Cmd == "search") {
    searchTask(ctx, c);
  } else {
    prepareTask(ctx, c);
  }
  ctx->cancel();
  if (testLookupEnd) testLookupEnd(c);
}

void worker::searchTask(const vel::ContextPtr& ctx, const command& c) {
  const std::string query = searchQuery(c);
  if (c.Refresh) forgetSearch(query);
  Value items;
  const Error err = search(ctx, query, items);
  if (ctx->done()) {
    if (ctx->end() == vel::Context::End::deadline) {
      fail(c.Request, Error::lookup("timeout", "YouTube search timed out"));
    }
    return;
  }
  if (err) {
    fail(c.Request, Error::lookup("search_unavailable", safeError(err)));
    return;
  }
  emit({{"event", "results"}, {"items", std::move(items)}, {"request", c.Request}});
}

void worker::prepareTask(const vel::ContextPtr& ctx, const command& c) {
  choice video;
  Error err;
  if (c.Source == "auto") {
    err = autoResolve(ctx, c, video);
  } else {
    err = resolveVideo(ctx, c.Source, c.Quality, true, video);
  }
  if (ctx->done()) {
    if (ctx->end() == vel::Context::End::deadline) {
      fail(c.Request, Error::lookup("timeout", "YouTube lookup timed out"));
    }
    return;
  }
  if (err) {
    fail(c.Request, err);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    if (request != c.Request) return;
    prepared = std::make_unique<choice>(video);
  }
  emit({{"event", "ready"},
        {"height", video.Height},
        {"duration_ms", video.Duration},
        {"dash", video.DASH},
        {"source", video.Source},
        {"video_title", video.Title},
        {"channel", video.Author},
        {"channel_id", video.ChannelID},
        {"official_match", video.Official},
        {"request", c.Request}});
}

std::string searchQuery(const command& c) {
  std::string query(vel::trim_unicode_whitespace(c.Query));
  if (query.empty()) {
    query = std::string(vel::trim_unicode_whitespace(primaryArtist(c.Artist) + " " + songTitle(c.Title)));
  }
  return query;
}

}  // namespace mvw
