// "cover": one artwork image from the media hosts, stored at VEL_SOUNDCLOUD_COVER for the host.
//
// Only JPEG and PNG files are stored, recognised by their first bytes; nothing else of the image is
// examined. Every failure is silent: the host learns of success only through the "cover" event, and
// the previous file stays until a new image replaces it whole.
#pragma once

#include <string_view>

namespace vel::soundcloud {

// Starts with the JPEG marker bytes FF D8 FF or the PNG signature 89 50 4E 47 0D 0A 1A 0A.
bool is_cover_image(std::string_view body);

}  // namespace vel::soundcloud
