#include "catalog/hosts.h"
#include "catalog/json_fields.h"
#include "catalog/url.h"
#include "extras/lyrics_match.h"
#include "extras/saved_file.h"
#include "loop/command_line.h"
#include "loop/runtime.h"
#include "loop/tasks.h"
#include "media/media_client.h"

namespace vel::soundcloud {
namespace {

// The synced-lyrics search service; the host name is a setting of the build.
constexpr std::string_view kLyricsSearchUrl = "https://lrclib.net/api/search";
constexpr size_t kLyricsReplyLimit = 4194304;
constexpr int kMaxLyricsRedirects = 10;

json lyrics_event(const char* name, const json& command) {
  json event = echo_event(name, command);
  event["source"] = "LRCLIB";
  return event;
}

// The lookup; true once the chosen text is in the host's file. Blocks the calling thread (a blocking
// thread: the request, the parse of a reply of up to 4 MiB and the file write never run on the runtime).
bool look_up_lyrics(const json& command, const std::optional<std::string>& output_file, const ContextPtr& ctx) {
  auto title = string_member(command, "title");
  auto artist = string_member(command, "artist");
  if (!title || !artist) return false;

  // Its own client: a 10 s bound per request, its own User-Agent, the built-in roots only, and an
  // HTTPS client's usual redirects (up to 10), not the media hosts' rule. The lyrics service is not
  // ours, so the request and every redirect are held to public addresses: a redirect may not lead the
  // service into the device's own network.
  HttpsClientSettings settings;
  settings.user_agent = "VEL-Dune-Music/1.2 (lyrics)";
  settings.connect_timeout = std::chrono::seconds(10);
  settings.total_timeout = std::chrono::seconds(10);
  settings.public_addresses_only = true;
  settings.redirect_rule = [](const Url& target, int visited) {
    return visited <= kMaxLyricsRedirects && is_public_https_url(target);
  };
  ClientResult client = build_https_client(std::move(settings));
  if (!client.ok()) return false;

  HttpRequest request;
  request.url = *parse_url(kLyricsSearchUrl);
  set_query_pairs(request.url, {{"track_name", *title}, {"artist_name", *artist}});
  request.limit = kLyricsReplyLimit;
  HttpResult reply = https_get(**client, request, ctx);
  if (!reply.ok()) return false;

  auto results = parse_command(reply->body);
  if (!results) return false;
  auto text = pick_lyrics(command, *results);
  if (!text) return false;
  if (!output_file) return false;
  // A lookup that was aborted meanwhile leaves the file to the newer one.
  if (ctx->done()) return false;
  return save_service_file(*output_file, *text, SavedFileKind::shared);
}

}  // namespace

asio::awaitable<void> fetch_lyrics(TaskHandle task, json command, std::shared_ptr<const ServiceConfig> config) {
  std::function<bool(const ContextPtr&)> work = [command, output_file = config->lyrics_file](const ContextPtr& ctx) {
    try {
      return look_up_lyrics(command, output_file, ctx);
    } catch (...) {
      return false;  // a lookup that failed in any way is unavailable lyrics
    }
  };
  bool found = co_await run_blocking(std::move(work), task->context);
  task_emit(*task, lyrics_event(found ? "lyrics" : "lyrics_unavailable", command));
}

}  // namespace vel::soundcloud
