// "source_link": a track's page link as a QR code for the host to draw.
//
// Only page links of the audio service are encoded (by `is_link_url`), and the text encoded is the
// parser's serialisation, not the host's spelling, so one page always gives the same rows. Codes wider
// than version 10 (57 modules) are not answered; nothing is ever answered with an error.
#pragma once

#include <optional>
#include <string>

#include "catalog/url.h"
#include "loop/events.h"

namespace vel::soundcloud {

inline constexpr int kMaxSourceQrWidth = 57;

// The "url" member parsed as an absolute URL; nothing when missing, not a string or not a URL.
std::optional<Url> parse_link(const json& url_member);
// The URL when `is_link_url` accepts it.
std::optional<Url> filter_link(std::optional<Url> url);

// The "source_link" event for the command, or nothing when it gets no answer.
std::optional<json> source_link_event(const json& command);

}  // namespace vel::soundcloud
