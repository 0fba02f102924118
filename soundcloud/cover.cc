#include "cover.h"

#include "hosts.h"
#include "media_client.h"
#include "runtime.h"
#include "saved_file.h"
#include "tasks.h"
#include "url.h"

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
  std::function<HttpResult(const ContextPtr&)> work = [url = std::move(*url), config](const ContextPtr& ctx) {
    ClientResult client = build_media_client(config->extra_ca_file);
    if (!client.client) return HttpResult{client.reason, 0, {}};
    HttpResult reply = send_cover_request(*client.client, url, ctx);
    if (!reply.ok()) return reply;
    if (!is_cover_image(reply.body)) return HttpResult{"cover_invalid", reply.status, {}};
    if (!config->cover_file) return HttpResult{"cover_unset", reply.status, {}};
    // A download that was aborted meanwhile leaves the file to the newer one.
    if (ctx->done()) return HttpResult{"cancelled", reply.status, {}};
    if (!save_service_file(*config->cover_file, reply.body, SavedFileKind::shared)) return HttpResult{"save_failed", 0, {}};
    return HttpResult{"", reply.status, {}};
  };
  // A download that throws ends the task without a word, as every failure of "cover" does.
  HttpResult outcome = co_await run_blocking(std::move(work), task->context);
  if (outcome.ok()) task_emit(*task, echo_event("cover", command));
}

}  // namespace vel::soundcloud
