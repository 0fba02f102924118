/*
 * Parses URL text into a Url and writes it back, following the state machine of the URL Standard.
 * parse_url decodes the text to code points, trims it and walks it; the states fill the Url part
 * by part, and a host goes through parse_host, which chooses between IPv6, opaque, IPv4 and domain
 * forms. Credentials, path, query and fragment are percent-encoded as they are stored, so the href
 * functions just join the parts. A relative reference borrows from the base. A failure gives
 * nullopt, not a half-filled Url.
 */
#include "catalog/url.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "catalog/idna.h"
#include "utf8.h"

namespace vel::soundcloud {
namespace {

using CodePoints = std::u32string;
// Lies above U+10FFFF, the last code point, so it cannot be mistaken for a character of the input.
constexpr char32_t kEof = 0xFFFFFFFF;

// ---- code points ---------------------------------------------------------------------------------

// The code points of `s`, or nothing when it is not well-formed UTF-8.
std::optional<CodePoints> decode_code_points(std::string_view s) {
  CodePoints out;
  // A code point takes at least one byte, so the byte count is room enough.
  out.reserve(s.size());
  for (size_t i = 0, size = 0; i < s.size(); i += size) {
    const char32_t cp = vel::decode_utf8(s.substr(i), size);
    // An ill-formed sequence decodes as U+FFFD from one byte; the character itself takes three.
    if (cp == kReplacementChar && size == 1) return std::nullopt;
    out.push_back(cp);
  }
  return out;
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
// The caller must have checked the character with is_ascii_hex; anything else gives a meaningless
// number. 'F' is lowered to 'f' and gives 5 + 10 = 15.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  c = ascii_lower(c);
  return static_cast<int>(c - 'a') + 10;
}

// ---- percent-encode sets -------------------------------------------------------------------------

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo, component, form };

// Controls, DEL and everything beyond ASCII belong to every set, so the cases below deal with
// printable ASCII alone. The sets from query through path, userinfo and component to form each
// contain the one before. '%' first appears in component, so an escape already present in a path
// or a query stays as it is: "%20" does not become "%2520".
bool in_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
    case EncodeSet::component:
      return in_set(c, EncodeSet::userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
    case EncodeSet::form:
      return in_set(c, EncodeSet::component) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
  }
  return true;
}

void percent_encode_byte(std::string& out, unsigned char b) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[b >> 4];
  out += hex[b & 15];
}

// Escapes the UTF-8 bytes of the character, not its number: U+00E9 is the bytes C3 A9 and is
// written "%C3%A9". A character outside the set is printable ASCII, so the narrowing cast loses
// nothing.
void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) percent_encode_byte(out, b);
}

// A '%' without two hex digits after it is copied unchanged, so "100%" stays "100%". The result is
// raw bytes and need not be valid UTF-8; domain_to_ascii deals with that.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) &&
        is_ascii_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- schemes -------------------------------------------------------------------------------------

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // "file" ends up here too: it is a special scheme but has no default port.
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// ---- hosts ---------------------------------------------------------------------------------------

bool forbidden_host_cp(char32_t c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// '%' is refused because the domain has already been percent-decoded; one that is left over was a
// broken escape or an escaped '%'.
bool forbidden_domain_cp(char32_t c) { return forbidden_host_cp(c) || c < 0x20 || c == '%' || c == 0x7F; }

// Takes the text between the brackets and returns the address in its shortest form, brackets
// included. `piece` is the next of the eight 16-bit groups to fill, and `compress` is the group
// index just after a "::", or -1 while none has been seen.
std::optional<std::string> parse_ipv6(const CodePoints& in) {
  std::array<uint16_t, 8> addr{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> char32_t { return i < in.size() ? in[i] : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" uses up one group itself, so it stands for at least one zero group. For "::1" both
    // piece and compress become 1, and the 1 is stored in addr[1] for now.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to a dotted IPv4 tail, so the pointer goes back to read
      // them again as decimal.
      p -= length;
      // The IPv4 tail fills two groups, so it can start at index 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          int number = static_cast<int>(at(p) - '0');
          // -1 means that no digit has been read yet. A value of 0 followed by another digit is a
          // leading zero and is refused, so "01" fails while "0" passes.
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a group: 192 and 168 give 192 * 256 + 168 = 0xC0A8. The index
        // therefore moves on after the second and the fourth number.
        addr[piece] = static_cast<uint16_t>(addr[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ':' at the end is refused. For "1::" the next character is the second ':', which
      // the top of the loop takes as the compression.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    addr[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the groups read after "::" to the end and leaves zeros in between. For "::1" one group
    // is moved, from addr[1] to addr[7]; working from the back keeps the groups in order.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(addr[piece], addr[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight groups must be written out, so "1:2:3" is refused, and so is the
    // empty text of "[]".
    return std::nullopt;
  }
  // Serialize: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (addr[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && addr[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs, and the starting length of 1
    // leaves a single zero group written as "0".
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && addr[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // The group before the run has already written its own ':', so one more completes the "::";
      // at index 0 there is no such group and both are written here.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", addr[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// An IPv4 number: decimal, "0x" hex or leading-zero octal. nullopt on failure.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // "0x" with nothing after it counts as zero. A plain "0" does not get here: it is a single
  // character and is read as decimal.
  if (s.empty()) return 0;
  uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_ascii_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_ascii_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate: only "too big" matters
  }
  return value;
}

// Returns at least one part, even for empty text, so callers may use back() without a check. The
// parts are views into `s` and are valid only while its characters live.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all the bytes that the earlier ones leave over: with one number the
  // limit is 2^32, with two 2^24, with four 2^8.
  uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 255) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
         std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

// Domain to ASCII, as the host parser asks it (not strict). A name that is all ASCII is only
// lower-cased, whatever its labels hold: for web compatibility the standard records a failure of
// UTS #46 on such a name as a validation error only, so the library is never asked. Any other name
// goes through UTS #46 ToASCII (idna.h), and its failure refuses the host. Either way the result must
// not be empty and must hold no forbidden domain code point.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  if (ascii) {
    out = domain;
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  } else {
    auto mapped = idna_to_ascii(domain);
    if (!mapped) return std::nullopt;
    out = std::move(*mapped);
  }
  if (out.empty()) return std::nullopt;
  for (unsigned char c : out)
    if (forbidden_domain_cp(c)) return std::nullopt;
  return out;
}

std::optional<std::string> parse_host(const CodePoints& input, bool not_special) {
  if (!input.empty() && input[0] == '[') {
    // This check also guarantees two characters, '[' and ']', so the iterators on the next line
    // form a valid range.
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(CodePoints(input.begin() + 1, input.end() - 1));
  }
  // Hosts of other schemes are kept as opaque text: they are escaped, but not lower-cased, mapped
  // or read as IPv4. An empty one is accepted here.
  if (not_special) {
    std::string out;
    for (char32_t c : input) {
      if (c != '%' && forbidden_host_cp(c)) return std::nullopt;
      append_encoded(out, c, EncodeSet::c0);
    }
    return out;
  }
  std::string raw;
  for (char32_t c : input) append_utf8(raw, c);
  std::string domain = percent_decode(raw);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // Runs after decoding and mapping, so a number in disguise is still seen as an address:
  // "%31%32%37.1" is decoded to "127.1" and becomes 127.0.0.1.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- paths ---------------------------------------------------------------------------------------

bool lower_eq(std::string_view a, std::string_view b) {
  // Only `a` is lower-cased, so `b` must be given in lower case.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(static_cast<unsigned char>(a[i])) != static_cast<char32_t>(b[i])) return false;
  return true;
}
bool single_dot(std::string_view s) { return s == "." || lower_eq(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || lower_eq(s, ".%2e") || lower_eq(s, "%2e.") || lower_eq(s, "%2e%2e");
}

// With `normalized` only "C:" counts; without it the older spelling "C|" does too.
bool windows_drive_letter(const std::string& s, bool normalized) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || (!normalized && s[1] == '|'));
}

// The two characters must end the input or be followed by a delimiter, so "C:/x" matches and "C:x"
// does not.
bool starts_with_drive_letter(const CodePoints& in, ptrdiff_t pos) {
  size_t p = static_cast<size_t>(pos);
  if (p > in.size() || in.size() - p < 2) return false;
  if (!is_ascii_alpha(in[p]) || (in[p + 1] != ':' && in[p + 1] != '|')) return false;
  if (in.size() - p == 2) return true;
  char32_t c = in[p + 2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && windows_drive_letter(url.path[0], true)) return;
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
  relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host, port, file,
  file_slash, file_host, path_start, path, opaque_path, query, fragment
};

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

std::optional<uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

bool Url::host_is_domain() const {
  if (!host || host->empty() || !special()) return false;
  if ((*host)[0] == '[') return false;
  // The bracket test above rules out IPv6, and IPv4 hosts are stored in dotted decimal, so a
  // number as the last part marks an address.
  return !ends_in_number(*host);
}

std::string Url::path_string() const {
  if (opaque_path) return path.empty() ? std::string() : path[0];
  std::string out;
  // An empty last segment gives the trailing slash: the segments "a" and "" become "/a/".
  for (const auto& seg : path) out += "/" + seg;
  return out;
}

std::string Url::href_without_fragment() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // The '@' is written when either part is present, so a password without a user name comes out
    // as ":pw@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  // Without a host, a path whose first segment is empty would begin with "//" and be read back as
  // an authority. The "/." in front prevents this, and the parser drops the dot segment again:
  // "s:/.//x" survives a round trip.
  if (!host && !opaque_path && path.size() > 1 && path[0].empty()) out += "/.";
  out += path_string();
  if (query) out += "?" + *query;
  return out;
}

std::string Url::href() const {
  std::string out = href_without_fragment();
  if (fragment) out += "#" + *fragment;
  return out;
}

// `base` may be null. A reference without a scheme is then refused, and the states that use `base`
// unchecked are entered only after a test that it is there. The base must already be parsed, since
// its parts are copied as they are.
std::optional<Url> parse_url(std::string_view raw, const Url* base) {
  auto decoded = decode_code_points(raw);
  if (!decoded) return std::nullopt;
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  CodePoints in;
  {
    size_t b = 0, e = decoded->size();
    while (b < e && (*decoded)[b] <= 0x20) ++b;
    while (e > b && (*decoded)[e - 1] <= 0x20) --e;
    for (size_t i = b; i < e; ++i) {
      char32_t c = (*decoded)[i];
      if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);
    }
  }

  Url url;
  State state = State::scheme_start;
  CodePoints buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // The pointer walks one past the end (where it reads EOF); a state that steps back re-reads.
  const ptrdiff_t end = static_cast<ptrdiff_t>(in.size());
  auto at = [&](ptrdiff_t i) -> char32_t { return i >= 0 && i < end ? in[static_cast<size_t>(i)] : kEof; };
  auto buffer_utf8 = [&] {
    std::string s;
    for (char32_t c : buffer) append_utf8(s, c);
    return s;
  };
  // Dereferences `base` without a check, so it may be called only from the relative states.
  auto copy_authority = [&] {
    url.username = base->username;
    url.password = base->password;
    url.host = base->host;
    url.port = base->port;
  };
  // '?' starts the query and '#' the fragment; false for any other code point.
  auto begin_query_or_fragment = [&](char32_t c) {
    if (c == '?') {
      url.query = std::string();
      state = State::query;
      return true;
    }
    if (c == '#') {
      url.fragment = std::string();
      state = State::fragment;
      return true;
    }
    return false;
  };

  // The loop includes p == end so that the current state sees the end of input and can finish its
  // part. A state that hands its character on does --p, which the loop's ++p cancels.
  for (ptrdiff_t p = 0; p <= end; ++p) {
    char32_t c = at(p);
    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;
      case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url.scheme = buffer_utf8();
          buffer.clear();
          if (url.scheme == "file") {
            // File URLs have their own states, because drive letters and an empty host need
            // handling that the other special schemes do not.
            state = State::file;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (url.special()) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            url.opaque_path = true;
            url.path.assign(1, std::string());
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // What looked like a scheme had no ':' after it, so the text is read again from the
          // start as a relative reference; the loop's ++p brings the pointer back to 0.
          p = -1;
        }
        break;
      case State::no_scheme:
        // A base with an opaque path has no segments to resolve against, so it accepts nothing but
        // a fragment.
        if (!base || (base->opaque_path && c != '#')) return std::nullopt;
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.path = base->path;
          url.opaque_path = true;
          url.query = base->query;
          url.fragment = std::string();
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;
      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;
      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::relative:
        url.scheme = base->scheme;
        if (c == '/') {
          state = State::relative_slash;
        } else if (url.special() && c == '\\') {
          state = State::relative_slash;
        } else {
          copy_authority();
          url.path = base->path;
          url.query = base->query;
          // An empty reference keeps the base's path and query, "?x" replaces the query, and "#f"
          // keeps both. Anything else is a path: the base's query goes, and so does its last
          // segment, in whose place the new text is put.
          if (!begin_query_or_fragment(c) && c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::path;
            --p;
          }
        }
        break;
      case State::relative_slash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          copy_authority();
          // A single leading slash keeps the base's authority, but url.path is still empty here,
          // so the path is built from the root.
          state = State::path;
          --p;
        }
        break;
      case State::special_authority_slashes:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::special_authority_ignore_slashes;
          --p;
        }
        break;
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;
      case State::authority:
        if (c == '@') {
          // An earlier '@' turns out to have been part of the credentials and is put back in
          // escaped form: "a@b@h" gives the user name "a%40b" and the host "h".
          if (at_sign_seen) buffer.insert(buffer.begin(), {'%', '4', '0'});
          at_sign_seen = true;
          for (char32_t b : buffer) {
            // The first ':' separates user name and password and is dropped; later ones belong to
            // the password and are stored as "%3A".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // No more '@' can follow, so the buffer holds host and port. The pointer goes back to
          // just before its first character, and the host state reads the same text again.
          p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(c);
        }
        break;
      case State::host:
        // Colons between brackets belong to an IPv6 address and do not start the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !url.special());
          if (!host) return std::nullopt;
          url.host = *host;
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !url.special());
          if (!host) return std::nullopt;
          url.host = *host;
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;
      case State::port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              // Testing after every digit keeps the value small, so a very long port cannot
              // overflow. Leading zeros are accepted: "00080" is 80.
              if (port > 65535) return std::nullopt;
            }
            // The default port is not stored, so equal URLs have equal text. A scheme without a
            // default port compares unequal to any number.
            if (default_port(url.scheme) == port) url.port.reset();
            else url.port = static_cast<uint16_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case State::file:
        url.scheme = "file";
        url.host = std::string();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (!begin_query_or_fragment(c) && c != kEof) {
            url.query.reset();
            // A reference that begins with a drive letter replaces the base's whole path, not just
            // its last segment.
            if (!starts_with_drive_letter(in, p)) shorten_path(url);
            else url.path.clear();
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_drive_letter(in, p) && !base->path.empty() &&
                windows_drive_letter(base->path[0], true))
              url.path.push_back(base->path[0]);
          }
          state = State::path;
          --p;
        }
        break;
      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (buffer.size() == 2 && is_ascii_alpha(buffer[0]) && (buffer[1] == ':' || buffer[1] == '|')) {
            state = State::path;
          } else if (buffer.empty()) {
            url.host = std::string();
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            if (*host == "localhost") host = std::string();
            url.host = *host;
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(c);
        }
        break;
      case State::path_start:
        if (url.special()) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (!begin_query_or_fragment(c) && c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;
      case State::path:
        if (c == kEof || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
          std::string seg = buffer_utf8();  // already percent-encoded on the way in
          bool slash = c == '/' || (url.special() && c == '\\');
          if (double_dot(seg)) {
            shorten_path(url);
            // Without a slash after it, a ".." at the end still names a directory, so an empty
            // segment is added: "/a/b/.." becomes "/a/", while "/a/b/../c" becomes "/a/c".
            if (!slash) url.path.emplace_back();
          } else if (single_dot(seg) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(seg)) {
            // As the first segment of a file URL, "C|" is stored as "C:", the form that
            // shorten_path recognises.
            if (url.scheme == "file" && url.path.empty() && windows_drive_letter(seg, false)) seg[1] = ':';
            url.path.push_back(seg);
          }
          buffer.clear();
          begin_query_or_fragment(c);
        } else {
          std::string enc;
          append_encoded(enc, c, EncodeSet::path);
          // Escaped text is pure ASCII, so one code point per byte is correct and buffer_utf8
          // gives back the same text.
          for (unsigned char b : enc) buffer.push_back(b);
        }
        break;
      case State::opaque_path:
        if (begin_query_or_fragment(c) || c == kEof) break;
        // A space right before the query or the fragment is written "%20", so that the path does not
        // end in a space that a later removal of the query or fragment would leave bare.
        if (c == ' ' && (at(p + 1) == '?' || at(p + 1) == '#'))
          url.path[0] += "%20";
        else
          append_encoded(url.path[0], c, EncodeSet::c0);
        break;
      case State::query:
        if (c == '#' || c == kEof) {
          // The apostrophe is escaped for special schemes only: "a'b" is stored as "a%27b" in an
          // https query and unchanged in others.
          for (char32_t b : buffer)
            append_encoded(*url.query, b, url.special() ? EncodeSet::special_query : EncodeSet::query);
          buffer.clear();
          if (c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;
      case State::fragment:
        if (c != kEof) append_encoded(*url.fragment, c, EncodeSet::fragment);
        break;
    }
  }
  // Remaining end-of-input work of the states above has been done in their EOF branches.
  if (url.scheme.empty()) return std::nullopt;
  return url;
}

// Escapes text for a form-style query: "a b&c" becomes "a+b%26c". A '+' in the text becomes "%2B",
// so it cannot be confused with a space.
std::string form_urlencode(std::string_view text) {
  std::string out;
  for (unsigned char b : text) {
    if (b == ' ') out += '+';
    else if (std::isalnum(b) && b < 0x80) out += static_cast<char>(b);
    else if (b == '*' || b == '-' || b == '.' || b == '_') out += static_cast<char>(b);
    else percent_encode_byte(out, b);
  }
  return out;
}

std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // A pair adds at least its "=", so `out` is empty only before the first pair, even when names
    // and values are empty.
    if (!out.empty()) out += '&';
    out += form_urlencode(name) + "=" + form_urlencode(value);
  }
  return out;
}

void set_query_pairs(Url& url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Replaces the whole query. An empty list leaves an empty query, not an absent one, so the
  // written URL then ends its path with a bare "?".
  url.query = form_urlencode_pairs(pairs);
}

}  // namespace vel::soundcloud
