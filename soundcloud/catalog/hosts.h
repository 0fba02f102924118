// The hosts the service talks to, and the two allow-lists built on them.
//
// The service takes page links from the host and media addresses from yt-dlp, from playlists and from
// redirects, and uses them only when they point at SoundCloud's own servers over HTTPS on port 443.
// `is_link_url` accepts SoundCloud page links ("resolve" queries, source links); `is_media_url`
// accepts what the service downloads (playlists, segments, init maps, cover art, every redirect of a
// media request). Both compare the host exactly as the URL parser normalised it (lower case, Punycode,
// default port removed); an IP address never matches.
//
// The host names are settings of the build and live here, once.
#pragma once

#include <string_view>
#include <system_error>

#include "catalog/url.h"

namespace vel::soundcloud {

// Page links: matched exactly.
inline constexpr std::string_view kWebHost = "soundcloud.com";
inline constexpr std::string_view kWebHostWww = "www.soundcloud.com";
inline constexpr std::string_view kShortLinkHost = "on.soundcloud.com";
// Media: the CDN domain with every host below it; the streaming and API hosts exactly.
inline constexpr std::string_view kMediaCdnDomain = "sndcdn.com";
inline constexpr std::string_view kMediaStreamingHost = "playback.media-streaming.soundcloud.cloud";
inline constexpr std::string_view kApiHost = "api-v2.soundcloud.com";

bool is_link_url(const Url& url);
bool is_media_url(const Url& url);

// The rule for a link to a server outside the allow-lists (the lyrics service and its redirects):
// HTTPS on any port, no user name or password, a host that is not "localhost" or under ".local", and,
// for an IP address, a public unicast one. The addresses of a host name are held to the same rule when
// the client connects.
bool is_public_https_url(const Url& url);

// The reason of a failed rename of the bookmarks file; the error itself is not reported.
std::string_view save_failed_reason(const std::error_code& error);

}  // namespace vel::soundcloud
