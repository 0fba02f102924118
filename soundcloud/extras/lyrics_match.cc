/*
 * Chooses a lyrics text by comparing a command's title, artist and length with each search result
 * in turn. pick_lyrics runs the names of both sides through normalise_match_text, then lets
 * first_text_field take the text from a result that agrees. A missing or wrongly typed member of a
 * result only skips that result.
 */
#include "extras/lyrics_match.h"

#include <utf8proc.h>

#include <cmath>

#include "catalog/json_fields.h"
#include "utf8.h"

namespace vel::soundcloud {
namespace {

// Combining marks fall under the default, so an accent written as its own character is lost while
// a precomposed letter stays.
bool is_letter_or_number(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string normalise_match_text(std::string_view text) {
  std::string out;
  // The step sits in the loop header so that a skipped character still moves i past the bytes
  // decode_utf8 read.
  for (size_t i = 0, size = 0; i < text.size(); i += size) {
    // An ill-formed byte decodes as U+FFFD, which is no letter or number: it is skipped.
    const char32_t cp = decode_utf8(text.substr(i), size);
    if (!is_letter_or_number(static_cast<utf8proc_int32_t>(cp))) continue;
    // The one unconditional lower-case mapping longer than one character: capital I with dot above.
    if (cp == 0x0130) {
      append_utf8(out, 0x0069);
      append_utf8(out, 0x0307);
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

std::optional<std::string> first_text_field(const json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object()) return std::nullopt;
  for (const char* key : keys) {
    auto value = string_member(object, key);
    // An oversized value is passed over, not cut, so a later key can still supply the text.
    if (!value || value->size() > kMaxLyricsTextBytes) continue;
    if (trim_unicode_whitespace(*value).empty()) continue;
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> pick_lyrics(const json& command, const json& results) {
  if (!results.is_array()) return std::nullopt;
  auto duration = non_negative_integer_member(command, "duration_ms");
  if (!duration) return std::nullopt;
  const double seconds = static_cast<double>(*duration) / 1000.0;
  // A missing title becomes empty text, which equals only names that also normalise to nothing.
  const std::string title = normalise_match_text(string_member(command, "title").value_or(""));
  const std::string artist = normalise_match_text(string_member(command, "artist").value_or(""));
  for (const auto& result : results) {
    if (!result.is_object()) continue;
    auto name = string_member(result, "trackName");
    if (!name || normalise_match_text(*name) != title) continue;
    auto by = string_member(result, "artistName");
    if (!by || normalise_match_text(*by) != artist) continue;
    auto length = result.find("duration");
    if (length == result.end() || !length->is_number()) continue;
    // For 180000 ms, 183 passes and 183.5 does not; the negated form also rejects a NaN
    // difference.
    if (!(std::fabs(seconds - length->get<double>()) <= kLyricsDurationSlackSeconds)) continue;
    // A matching result without usable text does not end the search.
    if (auto text = first_text_field(result, {"syncedLyrics", "plainLyrics"})) return text;
  }
  return std::nullopt;
}

}  // namespace vel::soundcloud
