// The video site's host names and origins, settings of the build.
#pragma once

#include <string_view>

namespace mvw {

// The video site's host, its www and m subdomains, and its music site's host.
inline constexpr std::string_view kVideoSiteHosts[] = {"youtube.com", "www.youtube.com", "m.youtube.com",
                                                       "music.youtube.com"};
// The short-link host and its www subdomain.
inline constexpr std::string_view kShortLinkHosts[] = {"youtu.be", "www.youtu.be"};
// Watch links, the API's search and player requests and the results page.
inline constexpr std::string_view kVideoSiteOrigin = "https://www.youtube.com";
// The music catalog search.
inline constexpr std::string_view kMusicSiteOrigin = "https://music.youtube.com";

}  // namespace mvw
