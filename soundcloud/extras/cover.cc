#include "extras/cover.h"

#include "catalog/hosts.h"
#include "catalog/url.h"
#include "extras/saved_file.h"
#include "loop/runtime.h"
#include "loop/tasks.h"
#include "media/media_client.h"

namespace vel::soundcloud {
namespace {

// The artwork address: an absolute URL on the media hosts, but not the API host, which the media
// allow-list admits for other uses.
std::optional<Url> cover_url(const json& command) {
  auto it = command.find("url");
  if (it == command.end() || !it->is_string()) return std::nullopt;
  auto url = parse_url(it->get_ref<const std::string&>());
  if (!url || !is_media_url(*url) || url->host == kApiHost) return std::nullopt;
  return url;
}

}  // namespace

bool is_cover_image(std::string_view body) {
  static constexpr std::string_view kJpeg("\xFF\xD8\xFF", 3);
  static constexpr std::string_view kPng("\x89PNG\r\n\x1A\n", 8);
  return body.substr(0, kJpeg.size()) == kJpeg || body.substr(0, kPng.size()) == kPng;
}

HttpResult send_cover_request(const HttpsClient& client, const Url& url, const ContextPtr& ctx) {
  return fetch_media_blocking(client, url, std::nullopt, kCoverLimit, ctx);
}

asio::awaitable<void> fetch_cover(TaskHandle task, json command, std::shared_ptr<const ServiceConfig> config) {
  auto url = cover_url(command);
  if (!url) co_return;
  // Everything that may block (the client's trust files, the download, the file write and its sync)
  // runs on a blocking thread, never on the runtime's.
  std::function<Result<>(const ContextPtr&)> work = [url = std::move(*url), config](const ContextPtr& ctx) -> Result<> {
    ClientResult client = build_media_client(config->extra_ca_file);
    if (!client.ok()) return client.failure();
    HttpResult reply = send_cover_request(**client, url, ctx);
    if (!reply.ok()) return reply.failure();
    if (!is_cover_image(reply->body)) return Failure{"cover_invalid"};
    if (!config->cover_file) return Failure{"cover_unset"};
    // A download that was aborted meanwhile leaves the file to the newer one.
    if (ctx->done()) return Failure{"cancelled"};
    if (!save_service_file(*config->cover_file, reply->body, SavedFileKind::shared)) return Failure{"save_failed"};
    return {};
  };
  // A download that throws ends the task without a word, as every failure of "cover" does.
  Result<> outcome = co_await run_blocking(std::move(work), task->context);
  if (outcome.ok()) task_emit(*task, echo_event("cover", command));
}

}  // namespace vel::soundcloud
