/*
 * Finds a song's official video in stages, each run only when the one before gave nothing usable:
 * a first search, a widened search, resolving two candidates in parallel, the extractor on the
 * best one, then a third candidate. Parallel work runs on detached threads that own copies of what
 * they use and answer through a shared `Slots`, so the lookup can return while they still run. The
 * caller's context bounds the waits for those answers, and contexts derived from it end the tasks
 * of a stage that is left.
 */
#include "lookup/auto.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "lookup/catalog.h"
#include "lookup/official_match.h"
#include "lookup/official_text.h"
#include "protocol/worker.h"
#include "resolve/extractor.h"
#include "resolve/probe.h"
#include "utf8.h"

namespace mvw {
namespace {

// The first search runs on the calling thread, so these two limits add up: about 10 seconds of
// searching, if the search functions obey their context.
constexpr auto kFirstSearchLimit = std::chrono::seconds(6);
constexpr auto kWidenedLimit = std::chrono::seconds(4);
constexpr size_t kMaxCandidates = 3;

struct ListAnswer {
  Error err;
  std::vector<video> items;
};
struct ChoiceAnswer {
  Error err;
  choice value;
};

// One-slot answer channels that one collector waits on together. A context registered with `watch`
// wakes the collector when it ends.
template <typename T>
class Slots {
 public:
  explicit Slots(size_t n) : slots_(n) {}

  void put(size_t i, T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      slots_[i] = std::move(value);
    }
    cv_.notify_all();
  }

  // The context ends without holding `mu_`. Taking the lock once makes sure a collector that has
  // just found its condition false is really waiting before the notify; without it the wake-up
  // could be lost and the collector would sleep on.
  void wake() {
    { std::lock_guard<std::mutex> lock(mu_); }
    cv_.notify_all();
  }

  // Waits until slot `i` holds an answer not taken yet, or `ctx` has ended. Takes the answer.
  std::optional<T> take(size_t i, const vel::ContextPtr& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return slots_[i].has_value() || ctx->done(); });
    return takeLocked(i);
  }

  // Waits until any slot not taken yet holds an answer, or `ctx` has ended; gives the answers that came.
  std::vector<std::pair<size_t, T>> takeAny(const vel::ContextPtr& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [&] {
      for (const auto& s : slots_) {
        if (s) return true;
      }
      return false;
    };
    cv_.wait(lock, [&] { return ready() || ctx->done(); });
    std::vector<std::pair<size_t, T>> out;
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (auto v = takeLocked(i)) out.emplace_back(i, std::move(*v));
    }
    return out;
  }

 private:
  // The caller holds `mu_`. The reset is needed because a moved-from optional still counts as
  // holding a value, and the slot would look ready again.
  std::optional<T> takeLocked(size_t i) {
    std::optional<T> v = std::move(slots_[i]);
    slots_[i].reset();
    return v;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<T>> slots_;  // guarded by mu_
};

// Wakes `slots` when `ctx` ends, for as long as it lives.
template <typename T>
class Watch {
 public:
  Watch(const vel::ContextPtr& ctx, const std::shared_ptr<Slots<T>>& slots) : ctx_(ctx) {
    id_ = ctx->on_done([slots] { slots->wake(); });
  }
  // Removing the callback keeps a long-lived context from collecting one for each lookup.
  ~Watch() {
    if (id_ != 0) ctx_->remove_on_done(id_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  vel::ContextPtr ctx_;
  uint64_t id_ = 0;
};

// Ends a context on every way out of a scope.
struct EndOnExit {
  vel::ContextPtr ctx;
  ~EndOnExit() { ctx->cancel(); }
};

Event progress(const command& c, const char* stage) {
  return {{"event", "progress"}, {"stage", stage}, {"request", c.Request}};
}

}  // namespace

Error autoResolveWith(const std::shared_ptr<const AutoDeps>& deps, const vel::ContextPtr& ctx, const command& c,
                      choice& out) {
  const std::string song(vel::trim_unicode_whitespace(songTitle(c.Title)));
  const std::string artist(vel::trim_unicode_whitespace(primaryArtist(c.Artist)));
  if (song.empty() || artist.empty()) {
    return Error::lookup("missing_metadata", "Song title and artist metadata are required");
  }
  const std::string q(vel::trim_unicode_whitespace(artist + " " + song));
  deps->emit(progress(c, "search"));

  // Set only by a video search that succeeded, and decides between "not found" and "search
  // unavailable" below. A catalog answer alone does not set it.
  bool searched = false;
  std::vector<video> first;
  {
    auto limited = vel::Context::with_timeout(ctx, kFirstSearchLimit);
    const Error err = deps->search(limited, q + " official music video", first);
    limited->cancel();
    if (err) {
      first.clear();
    } else {
      searched = true;
    }
  }
  // The rules below read titles from outside; they stop with the lookup.
  const Expired expired = [&ctx] { return ctx->done(); };
  std::vector<video> candidates = officialCandidates(first, c, expired);

  if (candidates.empty() && !ctx->done()) {
    auto widened = vel::Context::with_timeout(ctx, kWidenedLimit);
    // Leaving this block cancels whichever task is still running, for instance when the first
    // answer already gave a candidate.
    EndOnExit endWidened{widened};
    auto box = std::make_shared<Slots<ListAnswer>>(2);
    Watch<ListAnswer> watch(widened, box);
    std::thread([deps, widened, box, q] {
      ListAnswer a;
      a.err = deps->search(widened, q, a.items);
      box->put(0, std::move(a));
    }).detach();
    std::thread([deps, widened, box, q] {
      ListAnswer a;
      a.err = deps->catalog(widened, q, a.items);
      box->put(1, std::move(a));
    }).detach();
    // The plain search adds to what the first search found rather than replacing it.
    std::vector<video> pool = first;
    std::vector<video> catalog;
    int come = 0;
    while (come < 2 && candidates.empty()) {
      auto answers = box->takeAny(widened);
      for (auto& [slot, a] : answers) {
        // Failed answers count too, so two quick failures end the loop without waiting for the
        // time limit.
        ++come;
        if (a.err) continue;
        if (slot == 0) {
          pool.insert(pool.end(), a.items.begin(), a.items.end());
          searched = true;
        } else {
          catalog = std::move(a.items);
        }
      }
      // Worked out again from everything gathered so far, so it does not matter which of the two
      // answers comes first.
      candidates = officialCandidates(corroborateCatalog(pool, catalog, c, expired), c, expired);
      if (answers.empty()) break;  // the widened search's time is up
    }
  }

  // Checked before the empty list, since a lookup that was cut short must not be reported as a
  // video that was not found.
  if (ctx->done()) return Error::fromContext(ctx->end());
  if (candidates.empty()) {
    return searched ? Error::lookup("not_found", "Video not found")
                    : Error::lookup("search_unavailable", "YouTube search unavailable");
  }

  deps->emit(progress(c, "match"));
  // Two are resolved in parallel; the third is kept as the last resort.
  if (candidates.size() > kMaxCandidates) candidates.resize(kMaxCandidates);
  deps->diagnostic("Official MV candidates=" + std::to_string(candidates.size()) +
                   "; channel identity will be confirmed before playback");
  deps->emit(progress(c, "resolve"));

  auto tasks = vel::Context::with_cancel(ctx);
  EndOnExit endTasks{tasks};
  const size_t parallel = std::min<size_t>(2, candidates.size());
  auto box = std::make_shared<Slots<ChoiceAnswer>>(parallel);
  // Watches `ctx` and not `tasks`, because `take` below tests `ctx`.
  Watch<ChoiceAnswer> watch(ctx, box);
  for (size_t i = 0; i < parallel; ++i) {
    // The candidate and the command are copied because the thread can outlive this call.
    std::thread([deps, tasks, box, c, candidate = candidates[i], i] {
      ChoiceAnswer a;
      a.err = deps->resolveOfficial(tasks, c, candidate, a.value);
      box->put(i, std::move(a));
    }).detach();
  }
  // Slots are read in rank order, not in order of arrival. If the second candidate is confirmed
  // after 1 s and the first after 3 s, the first still wins; if the first fails, the second's
  // answer is already waiting.
  for (size_t i = 0; i < parallel; ++i) {
    auto a = box->take(i, ctx);
    if (ctx->done()) return Error::fromContext(ctx->end());
    if (a && !a->err) {
      deps->diagnostic("Official MV confirmed: video=" + safeID(a->value.VideoID) +
                       " channel=" + safeID(a->value.ChannelID));
      out = std::move(a->value);
      return Error();
    }
  }

  choice extracted;
  // An `Error` tests true on failure, so `!` means success. The extractor's result is unconfirmed
  // and has to pass the identity check here before it reaches `out`.
  if (!deps->extractor(ctx, candidates[0].Source, c.Quality, extracted)) {
    choice confirmed;
    if (confirmOfficialMV(candidates[0], c, extracted, confirmed)) {
      out = std::move(confirmed);
      return Error();
    }
  }
  if (candidates.size() > 2) {
    choice third;
    if (!deps->resolveOfficial(ctx, c, candidates[2], third)) {
      out = std::move(third);
      return Error();
    }
  }
  return Error::lookup("stream_unavailable", "Video stream unavailable");
}

Error resolveOfficialMV(worker& w, const vel::ContextPtr& ctx, const command& c, const video& candidate,
                        choice& out) {
  choice resolved;
  if (Error err = w.resolveVideo(ctx, candidate.Source, c.Quality, false, resolved)) return err;
  // A video that resolves but fails the identity check is reported as an error, so the lookup
  // moves on to its next choice.
  if (!confirmOfficialMV(candidate, c, resolved, out)) return Error("Official MV identity not confirmed");
  return Error();
}

Error worker::autoResolve(const vel::ContextPtr& ctx, const command& c, choice& out) {
  // The functions below keep this plain pointer, and detached tasks may still call them after
  // `autoResolve` has returned, so the worker must outlive those tasks.
  worker* self = this;
  auto deps = std::make_shared<AutoDeps>();
  deps->search = [self](const vel::ContextPtr& cx, const std::string& q, std::vector<video>& items) {
    std::optional<std::vector<video>> list;
    Error err = searchVideos(*self, cx, q, list);
    // A missing list becomes an empty one, so the lookup only has to look at the error and the
    // items.
    items = list ? std::move(*list) : std::vector<video>();
    return err;
  };
  deps->catalog = [self](const vel::ContextPtr& cx, const std::string& q, std::vector<video>& items) {
    std::optional<std::vector<video>> list;
    Error err = musicCatalog(*self, cx, q, list);
    items = list ? std::move(*list) : std::vector<video>();
    return err;
  };
  deps->resolveOfficial = [self](const vel::ContextPtr& cx, const command& cmd, const video& v, choice& o) {
    return resolveOfficialMV(*self, cx, cmd, v, o);
  };
  deps->extractor = [self](const vel::ContextPtr& cx, const std::string& source, int64_t quality, choice& o) {
    return resolveExtractor(*self, cx, source, quality, o);
  };
  deps->emit = [self](const Event& e) { self->emit(e); };
  deps->diagnostic = [self](const std::string& t) { self->diagnostic(t); };
  return autoResolveWith(deps, ctx, c, out);
}

}  // namespace mvw
