// The worker record: the one piece of state every task of the program reaches.
//
// Locks: `mu` guards the fields marked so below and the changing fields of the current session;
// `outMu` serialises event lines and is always the innermost lock (nothing else is taken while it is
// held). `cancelLookup`, `stop` and `diagnostic` hold `mu` only for short reads and writes and never
// call out while holding it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "context.h"
#include "lookup/search.h"
#include "protocol/command.h"
#include "protocol/error.h"
#include "protocol/event.h"
#include "resolve/choice.h"
#include "resolve/http_client.h"
#include "session/session.h"

namespace mvw {

inline constexpr const char* kVersion = "2.0.2";

class worker {
 public:
  // `root` is the worker's temporary root; events go to descriptor `outFd`.
  explicit worker(std::string root, int outFd = 1);

  // Writes one event line with one write while holding `outMu`. The result of the write is ignored.
  void emit(const Event& event);
  // Sends "error" with the code and safe message of `err` and the given request number.
  void fail(int64_t request, const Error& err);
  // Sends "diagnostic" with `text` and the current lookup number.
  void diagnostic(const std::string& text);

  // Starts the lookup task for "search" or "prepare" and returns at once.
  void lookup(const command& c);
  // Cancels the running lookup, discards the prepared video and outdates every earlier request.
  void cancelLookup();
  // Cancels the running lookup and discards the prepared video (`cancelLookup`), then ends the
  // current session (`endSession`).
  void stop();
  // Ends the current session and waits for it (at most 3 s before its player is killed); the running
  // lookup and the prepared video are left alone.
  void endSession();

  // "start": plays the prepared video.
  void start(const command& c);
  // A steering command; an error is sent by the caller.
  Error control(const command& c);

  // Turns a "prepare" source into a choice.
  Error resolveVideo(const vel::ContextPtr& ctx, const std::string& source, int64_t quality,
                     bool extractorAllowed, choice& out);
  // Raises `sequence` and writes the control line of session `s` from its fields into its directory.
  // Called with `mu` held. The error names the file that could not be written or moved.
  Error writeControl(const mvw::session& s);

  // Sets the choice's `Source` to `sourceKey`, stores it in the choice cache and returns it.
  choice rememberChoice(const std::string& sourceKey, int64_t quality, choice c);

  const std::string root;  // set once

  std::mutex mu;     // the worker lock
  std::mutex outMu;  // the output lock, always taken last

  // Guarded by mu.
  std::function<void()> cancel;                // ends the running lookup's context; empty when none
  std::shared_ptr<mvw::session> session;       // the current playback session
  std::unique_ptr<choice> prepared;            // the prepared video, not yet consumed
  int64_t request = 0;                         // the current lookup number
  ChoiceCache cache;                           // the choice cache
  uint64_t sequence = 0;                       // number of the last control line written

  std::string visitor;                         // visitor id of the video site's API client
  std::string webVersion;                      // web client version of the video site
  SearchCache searchCache;                     // video search and music catalog answers

  std::unique_ptr<HttpClient> client;          // the shared HTTPS client; set once at start-up

  // Test builds only (never set by the program): a handler tried for a "cmd" that is not a command
  // (true when it took it), a step run at the start of every lookup task, and one run as the last
  // thing a lookup task does with the worker (after it, the task touches nothing of it).
  std::function<bool(worker&, const command&)> testCommand;
  std::function<void(const vel::ContextPtr&, const command&)> testLookupStart;
  std::function<void(const command&)> testLookupEnd;

 private:
  // The tasks and branches behind `lookup` and `resolveVideo`.
  void lookupTask(vel::ContextPtr ctx, command c);
  void searchTask(const vel::ContextPtr& ctx, const command& c);
  void prepareTask(const vel::ContextPtr& ctx, const command& c);
  Error search(const vel::ContextPtr& ctx, const std::string& query, Value& items);
  // Drops the cached search results of `query` (any letter case), for a search with "refresh".
  void forgetSearch(const std::string& query);
  Error autoResolve(const vel::ContextPtr& ctx, const command& c, choice& out);
  Error resolveLocal(const std::string& sourceKey, choice& out);
  Error resolveYouTube(const vel::ContextPtr& ctx, const std::string& sourceKey, int64_t quality,
                       bool extractorAllowed, choice& out);
  Error resolveLink(const vel::ContextPtr& ctx, const std::string& sourceKey, int64_t quality,
                    bool extractorAllowed, choice& out);
  // The session starts behind "start", after the prepared video was read and the checks passed.
  // `restart` (a seek that starts a split-stream session again) ends only the playing session;
  // otherwise the start ends it through `stop`.
  void startPlayer(const command& c, const choice& video);
  void startTube(const command& c, const choice& video, bool restart = false);
  // Applies a steering command to the current session; called with `mu` held.
  Error controlSession(const command& c);

  const int outFd_;
};

// The song-text rules: the first credited artist of an artist credit, and a song title without its
// decorations.
std::string primaryArtist(const std::string& artist);
std::string songTitle(const std::string& title);

// The query of a "search": the trimmed "query", or the song's artist and title when it is empty.
std::string searchQuery(const command& c);

}  // namespace mvw
