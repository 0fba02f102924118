// Recognising YouTube sources and the source key of a "prepare".
//
// A watch link, a short link and the "youtube:" form of one video all name the same video and share
// one source key, "youtube:" followed by its id, so they share the choice cache's entries.
#pragma once

#include <string>

namespace mvw {

// The 11-character video id that `s` names ("youtube:ID", or an HTTPS link to the video site or its
// short-link host), or empty.
std::string youtubeID(const std::string& s);

// "youtube:" and the id when `source` names a YouTube video; else `source` unchanged.
std::string sourceKey(const std::string& source);

}  // namespace mvw
