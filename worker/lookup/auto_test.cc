/*
 * Runs autoResolveWith against scripted dependencies and checks what it returns and in which order
 * it asked for things. Each test builds a Script, fills in the handlers its story needs and passes
 * it to run(); deps() wraps those handlers so that a call is noted before it is answered. A
 * handler left empty answers with an error, so a test sets up just the sources that should work.
 * Calls and events share one mutex, because the lookup's tasks can append from other threads. A
 * Script must be owned by a shared_ptr before deps() is called.
 */
#include "lookup/auto.h"

#include <gtest/gtest.h>

#include "lookup/official_fixture.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace mvw {
namespace {

using namespace std::chrono_literals;

using fixture::kChannel;
using fixture::officialEntry;

// The credits in this command are there to be stripped: "Song (feat. B)" by "Artist A, C" must be
// searched as "Artist A Song". Request 7 comes back in the progress events and quality 720 in the
// extractor calls, so changing either value breaks expectations further down.
command prepare() {
  command c;
  c.Cmd = "prepare";
  c.Source = "auto";
  c.Title = "Song (feat. B)";
  c.Artist = "Artist A, C";
  c.Duration = 200000;
  c.Quality = 720;
  c.Request = 7;
  return c;
}

// Copies the identity of `v` and uses the same duration as prepare(). Official stays at its
// default, so a test can tell whether the lookup set it or the resolver did.
choice resolvedFor(const video& v) {
  choice p;
  p.VideoID = v.ID;
  p.ChannelID = v.ChannelID;
  p.Title = v.Title;
  p.Author = v.Channel;
  p.Duration = 200000;
  p.Source = v.Source;
  return p;
}

// Scripted dependencies that record what the lookup asked for, in order.
struct Script : std::enable_shared_from_this<Script> {
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
  std::vector<std::string> events;  // guarded by mu: progress stages and diagnostics
  std::function<Error(const vel::ContextPtr&, const std::string&, std::vector<video>&)> search;
  std::function<Error(const vel::ContextPtr&, const std::string&, std::vector<video>&)> catalog;
  std::function<Error(const vel::ContextPtr&, const video&, choice&)> resolve;
  std::function<Error(const vel::ContextPtr&, const std::string&, choice&)> extractor;

  void note(std::vector<std::string>& list, const std::string& s) {
    std::lock_guard<std::mutex> lock(mu);
    list.push_back(s);
  }

  std::shared_ptr<AutoDeps> deps() {
    // The lookup's tasks may outlive it: they keep the script alive.
    auto d = std::make_shared<AutoDeps>();
    // shared_from_this() works only on an object that a shared_ptr already owns; for a Script on
    // the stack it throws std::bad_weak_ptr.
    auto self = shared_from_this();
    d->search = [self](const vel::ContextPtr& ctx, const std::string& q, std::vector<video>& out) {
      // Noted before the handler runs, so a call that fails or hangs is still on record. note()
      // has released the mutex by then, so a blocking handler holds nobody up.
      self->note(self->calls, "search " + q);
      return self->search ? self->search(ctx, q, out) : Error("no search");
    };
    d->catalog = [self](const vel::ContextPtr& ctx, const std::string& q, std::vector<video>& out) {
      self->note(self->calls, "catalog " + q);
      return self->catalog ? self->catalog(ctx, q, out) : Error("no catalog");
    };
    d->resolveOfficial = [self](const vel::ContextPtr& ctx, const command&, const video& v, choice& out) {
      self->note(self->calls, "resolve " + v.ID);
      return self->resolve ? self->resolve(ctx, v, out) : Error("no resolve");
    };
    d->extractor = [self](const vel::ContextPtr& ctx, const std::string& source, int64_t quality, choice& out) {
      self->note(self->calls, "extractor " + source + " " + std::to_string(quality));
      return self->extractor ? self->extractor(ctx, source, out) : Error("no extractor");
    };
    d->emit = [self](const Event& e) {
      // An event must carry the request number of prepare(), which ties progress to the command
      // that caused it.
      EXPECT_EQ(std::get<int64_t>(e.at("request").v), 7);
      self->note(self->events, "progress " + std::get<std::string>(e.at("stage").v));
    };
    // Diagnostics go into the same list as the progress stages, which lets a test check how the
    // two interleave.
    d->diagnostic = [self](const std::string& t) { self->note(self->events, t); };
    return d;
  }

  // Returns a copy taken under the lock, since a task that outlives the lookup may still be
  // appending.
  std::vector<std::string> callsNow() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
};

// The context is cancelled once the result is in, so that tasks still waiting on it can end
// instead of lasting until the limit.
Error run(Script& s, const command& c, choice& out, vel::Clock::duration limit = 18s) {
  auto ctx = vel::Context::with_timeout(vel::Context::background(), limit);
  Error err = autoResolveWith(s.deps(), ctx, c, out);
  ctx->cancel();
  return err;
}

// The list is captured by value, so the handler can outlive its caller and gives the same answer
// to every query.
std::function<Error(const vel::ContextPtr&, const std::string&, std::vector<video>&)> answers(std::vector<video> list) {
  return [list](const vel::ContextPtr&, const std::string&, std::vector<video>& out) {
    out = list;
    return Error();
  };
}

Error resolveAll(const vel::ContextPtr&, const video& v, choice& out) {
  out = resolvedFor(v);
  out.Official = true;
  return Error();
}

TEST(AutoResolve, MissingMetadataSendsNothing) {
  // The last two cases have text but no usable metadata: "(feat. X)" has nothing left once the
  // credit is removed, and " , B" has a blank name before the comma. The check must come before
  // any progress event or request.
  for (auto [title, artist] : {std::pair{"", "Artist"}, {"Song", ""}, {"(feat. X)", "Artist"}, {"Song", " , B"}}) {
    auto sp = std::make_shared<Script>();
    Script& s = *sp;
    command c = prepare();
    c.Title = title;
    c.Artist = artist;
    choice out;
    Error err = run(s, c, out);
    EXPECT_EQ(err.lookupCode(), "missing_metadata");
    EXPECT_EQ(err.text(), "Song title and artist metadata are required");
    EXPECT_TRUE(s.events.empty());
    EXPECT_TRUE(s.calls.empty());
  }
}

TEST(AutoResolve, FirstSearchCandidateSkipsTheCatalog) {
  auto sp = std::make_shared<Script>();
  Script& s = *sp;
  // This entry is good enough as it stands, so one search and one resolution are the whole list of
  // calls. The catalog handler is left empty and must not be asked.
  s.search = answers({officialEntry("AAAAAAAAAA1")});
  s.resolve = resolveAll;
  choice out;
  ASSERT_FALSE(run(s, prepare(), out));
  EXPECT_EQ(out.VideoID, "AAAAAAAAAA1");
  EXPECT_EQ(s.callsNow(), (std::vector<std::string>{"search Artist A Song official music video", "resolve AAAAAAAAAA1"}));
  EXPECT_EQ(s.events, (std::vector<std::string>{
                          "progress search", "progress match",
                          "Official MV candidates=1; channel identity will be confirmed before playback",
                          "progress resolve", "Official MV confirmed: video=AAAAAAAAAA1 channel=" + kChannel}));
}

// The two outcomes differ in whether any video search answered. One working search without an
// acceptable entry means not_found; when all searches fail the code is search_unavailable, even
// though the catalog replied.
TEST(AutoResolve, NotFoundOrUnavailable) {
  {
    auto sp = std::make_shared<Script>();  // first search fails, the widened one works but finds nothing acceptable
    Script& s = *sp;
    s.search = [](const vel::ContextPtr&, const std::string& q, std::vector<video>& out) {
      // Only the first query contains "official", so this fails it and lets the widened query,
      // "Artist A Song", through.
      if (q.find("official") != std::string::npos) return Error("down");
      out = {officialEntry("AAAAAAAAAA1", "Artist A - Song (Lyrics)")};
      return Error();
    };
    choice out;
    Error err = run(s, prepare(), out);
    EXPECT_EQ(err.lookupCode(), "not_found");
    EXPECT_EQ(err.text(), "Video not found");
    // The match stage is announced only when there are candidates, so it must be absent here.
    EXPECT_EQ(s.events, (std::vector<std::string>{"progress search"}));
  }
  {
    auto sp = std::make_shared<Script>();  // every search fails; the catalog answers but vouches for nothing
    Script& s = *sp;
    s.catalog = answers({});
    choice out;
    Error err = run(s, prepare(), out);
    EXPECT_EQ(err.lookupCode(), "search_unavailable");
    EXPECT_EQ(err.text(), "YouTube search unavailable");
  }
}

TEST(AutoResolve, CatalogVouchesForAnEntryWithoutLabel) {
  auto sp = std::make_shared<Script>();
  Script& s = *sp;
  // The title lacks a music-video label, so the first search yields no candidate and the lookup
  // has to widen. The catalog then lists the same ID.
  video plain = officialEntry("AAAAAAAAAA1", "Artist A - Song");
  s.search = answers({plain});
  video vouched = officialEntry("AAAAAAAAAA1", "Song");
  vouched.CatalogMV = true;
  // With this flag off, the CatalogMV mark has to be enough for the entry to count.
  vouched.Verified = false;
  s.catalog = answers({vouched});
  s.resolve = resolveAll;
  choice out;
  ASSERT_FALSE(run(s, prepare(), out));
  EXPECT_EQ(out.VideoID, "AAAAAAAAAA1");
  auto calls = s.callsNow();
  // Three calls are certain: the first search, the catalog and the resolution. The widened search
  // is an optional fourth, hence a lower bound instead of an exact count.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front(), "search Artist A Song official music video");
  EXPECT_EQ(calls.back(), "resolve AAAAAAAAAA1");
  // The widened search and the catalog run in parallel. The catalog's answer alone makes the
  // candidate, and the wait ends with it, so the widened search may be cancelled before it starts.
  std::vector<std::string> middle(calls.begin() + 1, calls.end() - 1);
  EXPECT_NE(std::find(middle.begin(), middle.end(), "catalog Artist A Song"), middle.end());
  for (const auto& call : middle)
    EXPECT_TRUE(call == "catalog Artist A Song" || call == "search Artist A Song") << call;
}

TEST(AutoResolve, WidenedSearchEndsAtTheFirstCandidate) {
  auto sp = std::make_shared<Script>();
  Script& s = *sp;
  s.search = [](const vel::ContextPtr& ctx, const std::string& q, std::vector<video>& out) {
    if (q.find("official") != std::string::npos) {
      out = {officialEntry("AAAAAAAAAA1", "Artist A - Song")};  // no music-video label
      return Error();
    }
    // If the lookup waited for both parallel requests, this one would hold it until its own time
    // limit, and the elapsed time checked below would show it.
    ctx->wait();  // the plain search hangs until its context ends
    return Error("ended");
  };
  video vouched = officialEntry("AAAAAAAAAA1", "Song");
  vouched.CatalogMV = true;
  s.catalog = answers({vouched});
  s.resolve = resolveAll;
  choice out;
  const auto began = vel::Clock::now();
  ASSERT_FALSE(run(s, prepare(), out));
  EXPECT_LT(vel::Clock::now() - began, 3s);  // well before the widened search's 4 s
  EXPECT_EQ(out.VideoID, "AAAAAAAAAA1");
}

// With a single candidate the order is fixed: resolve it, hand the same video to the extractor
// once, then give up. The extractor handler is empty and so fails, which leaves stream_unavailable
// as the result.
TEST(AutoResolve, OneCandidateThenYtDlpOnceThenStreamUnavailable) {
  auto sp = std::make_shared<Script>();
  Script& s = *sp;
  s.search = answers({officialEntry("AAAAAAAAAA1")});
  s.resolve = [](const vel::ContextPtr&, const video&, choice&) { return Error("no stream"); };
  choice out;
  Error err = run(s, prepare(), out);
  EXPECT_EQ(err.lookupCode(), "stream_unavailable");
  EXPECT_EQ(err.text(), "Video stream unavailable");
  EXPECT_EQ(s.callsNow(), (std::vector<std::string>{"search Artist A Song official music video", "resolve AAAAAAAAAA1",
                                                    "extractor youtube:AAAAAAAAAA1 720"}));
}

TEST(AutoResolve, ThirdCandidateAfterYtDlpOnTheFirst) {
  auto sp = std::make_shared<Script>();
  Script& s = *sp;
  // Four entries go in, but the diagnostic checked below reports three candidates, so the fourth
  // must never be tried.
  s.search = answers({officialEntry("AAAAAAAAAA1"), officialEntry("AAAAAAAAAA2"), officialEntry("AAAAAAAAAA3"), officialEntry("AAAAAAAAAA4")});
  s.resolve = [](const vel::ContextPtr& ctx, const video& v, choice& out) {
    if (v.ID != "AAAAAAAAAA3") return Error("no stream");
    return resolveAll(ctx, v, out);
  };
  s.extractor = [](const vel::ContextPtr&, const std::string&, choice& out) {
    out = resolvedFor(officialEntry("AAAAAAAAAA9"));  // another video: not confirmed
    return Error();
  };
  choice out;
  ASSERT_FALSE(run(s, prepare(), out));
  EXPECT_EQ(out.VideoID, "AAAAAAAAAA3");
  // The five calls are one search, the resolutions of the first two candidates, the extractor run
  // on the first, and the resolution of the third. Positions 1 and 2 are not checked, so the test
  // does not depend on the order of those two resolutions.
  auto calls = s.callsNow();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3], "extractor youtube:AAAAAAAAAA1 720");
  EXPECT_EQ(calls[4], "resolve AAAAAAAAAA3");
  EXPECT_EQ(std::count(s.events.begin(), s.events.end(),
                       "Official MV candidates=3; channel identity will be confirmed before playback"),
            1);
  // The confirmation line that follows a direct success of the first candidate must not appear
  // here, neither for the extractor's wrong video nor for the third candidate's success.
  for (const auto& e : s.events) EXPECT_EQ(e.find("confirmed: video"), std::string::npos) << e;
}

TEST(AutoResolve, YtDlpChoiceIsConfirmed) {
  auto sp = std::make_shared<Script>();
  Script& s = *sp;
  // The resolve handler is empty, so direct resolution fails and the extractor's answer is used.
  // That answer has the candidate's ID and channel but no Official flag, so the final check proves
  // that the lookup set it.
  s.search = answers({officialEntry("AAAAAAAAAA1")});
  s.extractor = [](const vel::ContextPtr&, const std::string&, choice& out) {
    out = resolvedFor(officialEntry("AAAAAAAAAA1"));
    return Error();
  };
  choice out;
  ASSERT_FALSE(run(s, prepare(), out));
  EXPECT_TRUE(out.Official);
}

TEST(AutoResolve, TheBetterCandidateWinsEvenWhenSlower) {
  auto sp = std::make_shared<Script>();
  Script& s = *sp;
  s.search = answers({officialEntry("AAAAAAAAAA1"), officialEntry("AAAAAAAAAA2")});
  s.resolve = [](const vel::ContextPtr& ctx, const video& v, choice& out) {
    if (v.ID == "AAAAAAAAAA1") {
      // The second candidate resolves at once, so taking whichever finishes first would return
      // AAAAAAAAAA2. List order has to outrank speed.
      std::this_thread::sleep_for(200ms);
    }
    return resolveAll(ctx, v, out);
  };
  choice out;
  ASSERT_FALSE(run(s, prepare(), out));
  EXPECT_EQ(out.VideoID, "AAAAAAAAAA1");
}

TEST(AutoResolve, LookupTimeOutDuringResolution) {
  auto sp = std::make_shared<Script>();
  Script& s = *sp;
  s.search = answers({officialEntry("AAAAAAAAAA1")});
  s.resolve = [](const vel::ContextPtr& ctx, const video&, choice&) {
    ctx->wait();
    return Error("ended");
  };
  choice out;
  // The handler holds on until the context ends, so the 300 ms limit is what stops the lookup. The
  // error must keep the deadline as its cause instead of turning into stream_unavailable.
  Error err = run(s, prepare(), out, 300ms);
  EXPECT_EQ(err.cause(), Error::Cause::deadline);
  // No yt-dlp run after the lookup's end. On a busy machine the deadline may already have passed
  // while the results were judged, before any resolution began; either way nothing follows it.
  auto calls = s.callsNow();
  ASSERT_GE(calls.size(), 1u);
  ASSERT_LE(calls.size(), 2u);
  if (calls.size() == 2) {
    EXPECT_EQ(calls[1], "resolve AAAAAAAAAA1");
  }
}

}  // namespace
}  // namespace mvw
