// "cover": one artwork image from the media hosts, stored at VEL_SOUNDCLOUD_COVER for the host.
//
// Only JPEG and PNG files are stored, recognised by their first bytes; nothing else of the image is
// examined. Every failure is silent: the host learns of success only through the "cover" event, and
// the previous file stays until a new image replaces it whole.
#pragma once

#include <string_view>

#include "media/media_client.h"

namespace vel::soundcloud {

// Starts with the JPEG marker bytes FF D8 FF or the PNG signature 89 50 4E 47 0D 0A 1A 0A.
bool is_cover_image(std::string_view body);

// A plain GET of the artwork through the media client: its own headers only, no range, the cover's
// size limit. Blocks the calling thread; ends at once with "cancelled" when `ctx` ends.
HttpResult send_cover_request(const HttpsClient& client, const Url& url, const ContextPtr& ctx);

}  // namespace vel::soundcloud
