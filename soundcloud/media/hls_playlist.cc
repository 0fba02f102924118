#include "media/hls_playlist.h"

#include <charconv>
#include <cmath>

#include "catalog/hosts.h"
#include "utf8.h"

namespace vel::soundcloud {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Unsigned decimal: digits only, one leading '+', not empty, no overflow.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A decimal floating-point number: optional sign, digits with an optional fraction, optional exponent;
// no spaces. Also the words inf, infinity and nan, which the caller then refuses as not finite.
std::optional<double> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) {
    // from_chars refuses "5." (digits then a bare point); accept it as the plain number.
    if (s.size() >= 2 && s.back() == '.' && s.find_first_not_of("0123456789.") == std::string_view::npos &&
        s.find('.') == s.size() - 1) {
      auto [e2, ec2] = std::from_chars(s.data(), s.data() + s.size() - 1, value);
      if (ec2 != std::errc() || e2 != s.data() + s.size() - 1) return std::nullopt;
    } else if (ec == std::errc::result_out_of_range) {
      value = HUGE_VAL;  // not finite: refused by the caller
    } else {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_hls_attributes(std::string_view text) {
  std::vector<std::string_view> pieces;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    else if (text[i] == ',' && !quoted) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(text.substr(start));
  std::vector<std::pair<std::string, std::string>> out;
  for (auto piece : pieces) {
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim_unicode_whitespace(piece.substr(0, eq));
    std::string_view value = trim_unicode_whitespace(piece.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

Result<Url> resolve_segment_url(const Url& playlist_url, std::string_view text) {
  auto url = parse_url(text, &playlist_url);
  if (!url) return Failure{"hls_invalid"};
  if (!is_media_url(*url)) return Failure{"media_url_invalid"};
  return std::move(*url);
}

std::optional<ByteRange> parse_byte_range(std::string_view text, uint64_t default_offset) {
  size_t at = text.find('@');
  std::optional<uint64_t> length = parse_u64(text.substr(0, at));
  std::optional<uint64_t> offset = default_offset;
  if (at != std::string_view::npos) offset = parse_u64(text.substr(at + 1));
  if (!length || !offset) return std::nullopt;
  if (*length < 1 || *length > kMaxRangeLength) return std::nullopt;
  if (*offset > UINT64_MAX - *length) return std::nullopt;
  return ByteRange{*offset, *length};
}

Result<Playlist> parse_playlist(std::string_view doc, const Url& playlist_url) {
  auto fail = [](std::string reason) { return Failure{std::move(reason)}; };
  if (!is_valid_utf8(doc)) return fail("hls_invalid");
  while (starts_with(doc, kBom)) doc.remove_prefix(kBom.size());
  if (!starts_with(doc, "#EXTM3U")) return fail("hls_invalid");

  Playlist result;
  bool duration_pending = false;
  double pending_duration = 0;
  bool pending_variant = false;
  std::optional<std::string> pending_range;
  std::optional<InitMap> init_map;
  bool end_list = false;
  std::optional<std::string> previous_url;
  uint64_t previous_range_end = 0;
  double total = 0;

  size_t pos = 0;
  while (pos <= doc.size()) {
    size_t nl = doc.find('\n', pos);
    std::string_view line = doc.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? doc.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_whitespace(line);
    if (line.empty()) continue;

    if (starts_with(line, "#EXT-X-KEY:")) {
      bool none = false;
      for (const auto& [name, value] : parse_hls_attributes(line.substr(11)))
        if (name == "METHOD" && value == "NONE") none = true;
      if (!none) return fail("hls_encrypted_unsupported");
    } else if (starts_with(line, "#EXT-X-STREAM-INF:")) {
      pending_variant = true;
    } else if (starts_with(line, "#EXTINF:")) {
      std::string_view rest = line.substr(8);
      auto value = parse_decimal(rest.substr(0, rest.find(',')));
      if (!value || !std::isfinite(*value) || *value <= 0 || *value > kMaxSegmentSeconds) return fail("hls_invalid");
      pending_duration = *value;
      duration_pending = true;
    } else if (starts_with(line, "#EXT-X-BYTERANGE:")) {
      pending_range = std::string(line.substr(17));
    } else if (starts_with(line, "#EXT-X-MAP:")) {
      auto attrs = parse_hls_attributes(line.substr(11));
      const std::string* uri = nullptr;
      const std::string* range_text = nullptr;
      for (const auto& [name, value] : attrs) {
        if (name == "URI" && !uri) uri = &value;
        if (name == "BYTERANGE" && !range_text) range_text = &value;
      }
      if (!uri) return fail("hls_invalid");
      std::optional<ByteRange> range;
      if (range_text) {
        range = parse_byte_range(*range_text, 0);
        if (!range) return fail("hls_invalid");
      }
      auto resolved = resolve_segment_url(playlist_url, *uri);
      if (!resolved.ok()) return resolved.failure();
      init_map = InitMap{std::move(*resolved), range};
    } else if (line == "#EXT-X-ENDLIST") {
      end_list = true;
    } else if (line[0] == '#') {
      // Every other tag, "#EXTM3U" included.
    } else {
      auto resolved = resolve_segment_url(playlist_url, line);
      if (!resolved.ok()) return resolved.failure();
      if (pending_variant) {
        result.variants.push_back(std::move(*resolved));
        pending_variant = false;
      } else if (duration_pending) {
        MediaSegment segment;
        segment.url = std::move(*resolved);
        segment.duration = pending_duration;
        std::string href = segment.url.href();
        if (pending_range) {
          if (pending_range->find('@') != std::string::npos) {
            segment.range = parse_byte_range(*pending_range, 0);
          } else if (previous_url && *previous_url == href) {
            segment.range = parse_byte_range(*pending_range, previous_range_end);
          }
          if (!segment.range) return fail("hls_invalid");
        }
        total += segment.duration;
        if (total > kMaxTotalSeconds || result.segments.size() >= kMaxSegments) return fail("hls_invalid");
        segment.init_map = init_map;
        previous_url = href;
        previous_range_end = segment.range ? segment.range->offset + segment.range->length : 0;
        result.segments.push_back(std::move(segment));
        duration_pending = false;
        pending_range.reset();
        pending_variant = false;
      } else {
        return fail("hls_invalid");
      }
    }
  }

  if (!result.variants.empty() && result.segments.empty()) return result;
  if (result.segments.empty() || !end_list || duration_pending) return fail("hls_live_unsupported");
  result.variants.clear();
  return result;
}

}  // namespace vel::soundcloud
