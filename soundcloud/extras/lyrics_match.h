// Choosing a lyrics text from the lyrics service's search results.
//
// Titles and artists are compared by their letters and digits only, lower-cased, so "AC/DC" matches
// "ac dc" and "Song (Live)" matches "song live"; the lengths must agree within 3 s. The first result
// that matches and carries a usable text wins; synced lyrics are preferred over plain ones.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vel::soundcloud {

using json = nlohmann::json;

inline constexpr size_t kMaxLyricsTextBytes = 262144;
inline constexpr double kLyricsDurationSlackSeconds = 3.0;

// Keeps only the characters that are letters (any script) or numbers (decimal digits, letter-like and
// other numerals), each replaced by its full lower-case mapping; spaces, punctuation, symbols and marks
// are dropped. Ill-formed UTF-8 counts as U+FFFD, which is dropped.
std::string normalise_match_text(std::string_view text);

// The first of `keys` whose value is a string that is not empty after trimming white space and whose
// own length is at most 262144 bytes; that string untrimmed.
std::optional<std::string> first_text_field(const json& object, std::initializer_list<const char*> keys);

// The text of the first result matching the command's "title", "artist" and "duration_ms"; nothing when
// `results` is no array or no result matches with a usable text.
std::optional<std::string> pick_lyrics(const json& command, const json& results);

}  // namespace vel::soundcloud
