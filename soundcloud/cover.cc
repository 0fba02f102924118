#include "cover.h"

#include <cstdlib>

#include "hosts.h"
#include "media_client.h"
#include "saved_file.h"
#include "tasks.h"
#include "url.h"
#include "utf8.h"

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

// A plain GET through the media client: its own headers only, no range.
asio::awaitable<HttpResult> send_cover_request(std::shared_ptr<const HttpsClient> client, Url url) {
  return fetch_media(std::move(client), std::move(url), std::nullopt, kCoverLimit);
}

asio::awaitable<void> fetch_cover(TaskHandle task, json command) {
  auto url = cover_url(command);
  if (!url) co_return;
  ClientResult client = build_media_client();
  if (!client.client) co_return;
  HttpResult reply = co_await send_cover_request(client.client, std::move(*url));
  if (!reply.ok() || !is_cover_image(reply.body)) co_return;
  const char* target = std::getenv("VEL_SOUNDCLOUD_COVER");
  if (target == nullptr || !is_valid_utf8(target)) co_return;
  if (!save_service_file(target, reply.body, SavedFileKind::shared)) co_return;
  task_emit(*task, echo_event("cover", command));
}

}  // namespace vel::soundcloud
