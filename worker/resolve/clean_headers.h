// Which request headers of a stream the worker passes on to the stream's server.
//
// A format's header map comes from outside (yt-dlp's dump, the video site's player data); only a
// fixed handful of harmless headers, with values that cannot break the request, are ever sent.
#pragma once

#include <map>
#include <string>

namespace mvw {

// The user agent of every request the worker makes on its own behalf.
extern const char kUserAgent[];

using HeaderMap = std::map<std::string, std::string>;

// "User-Agent" (default kUserAgent), then "Referer", "Origin", "Accept", "Accept-Language" taken from
// `given` (names compared without regard to case; values without CR or LF and shorter than 2048
// bytes), under these spellings. Everything else is dropped.
HeaderMap cleanHeaders(const HeaderMap& given);

}  // namespace mvw
