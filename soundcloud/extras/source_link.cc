/*
 * Turns a command's "url" member into a QR event. The link is parsed, filtered, encoded and
 * rendered in that order, and a step that yields nothing ends the path without an event.
 */
#include "extras/source_link.h"

#include "catalog/hosts.h"
#include "extras/qr_code.h"
#include "loop/tasks.h"

namespace vel::soundcloud {

std::optional<Url> parse_link(const json& url_member) {
  if (!url_member.is_string()) return std::nullopt;
  return parse_url(url_member.get_ref<const std::string&>());
}

std::optional<Url> filter_link(std::optional<Url> url) {
  if (!url || !is_link_url(*url)) return std::nullopt;
  return url;
}

std::optional<json> source_link_event(const json& command) {
  auto link = filter_link(parse_link(member_or_null(command, "url")));
  if (!link) return std::nullopt;
  auto code = build_source_qr(link->href());
  // Version 10 is 17 + 4 * 10 = 57 modules wide, so version 11, at 61, is refused.
  if (!code || code->getSize() > kMaxSourceQrWidth) return std::nullopt;
  json event = echo_event("source_link", command);
  event["qr"] = render_qr_rows(*code);
  return event;
}

void handle_source_link(const json& command) {
  if (auto event = source_link_event(command)) emit_event(*event);
}

}  // namespace vel::soundcloud
