/*
 * Splits a URL by repeatedly shortening one view, `rest`: fragment, scheme, query, authority and
 * at last the path. The order matters, since each cut hides its text from the searches after it.
 * Path escapes are decoded after the cuts, so "/a%3Fb" is the path "/a?b" and has no query. The
 * query stays raw until `queryFirst` splits and decodes it, and `hostname` and `port` split the
 * stored `host` anew on each call.
 */
#include "resolve/url.h"

namespace mvw {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ":" followed only by digits, or nothing at all.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Accepts "%" and "@" as they stand: the user information is kept raw, and an "@" can occur in it
// because `parseUrl` splits at the last one.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::optional<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // Only a port may follow the bracket: for "[::1]:443" `close` is 4 and ":443" is checked.
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
  } else {
    const size_t colon = host.rfind(':');
    if (colon != std::string_view::npos && !validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescapeUrl(host, false);
}

}  // namespace

std::optional<std::string> unescapeUrl(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Two digits must follow: in "%4" i + 2 is 2, equal to the size, so it fails, while "%41"
      // gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<Url> parseUrl(std::string_view raw) {
  for (char c : raw) {
    // Without the cast a byte from 0x80 up would be negative where char is signed, and so be
    // rejected as a control character.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return std::nullopt;
  }
  Url u;
  std::string_view rest = raw;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = unescapeUrl(rest.substr(hash + 1), false);
    if (!frag) return std::nullopt;
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      u.scheme.assign(rest.substr(0, i));
      for (char& s : u.scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.empty() && rest[0] != '/' && !u.scheme.empty()) {
    u.opaque.assign(rest);
    return u;
  }
  if (u.scheme.empty()) {
    // A relative reference whose first segment holds ":" would read as a scheme.
    const size_t colon = rest.find(':'), slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return std::nullopt;
    }
  }
  // With a scheme, "///x" is an empty host and the path "/x"; without one it stays a path as a
  // whole.
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    // The first "/" ends the authority before "@" is looked for, so an "@" in the path is not
    // taken for user information.
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (slash != std::string_view::npos) authority = authority.substr(0, slash);
    std::string_view hostPart = authority;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view user = authority.substr(0, at);
      if (!validUserinfo(user)) return std::nullopt;
      u.hasUser = true;
      u.user.assign(user);
      hostPart = authority.substr(at + 1);
    }
    auto host = parseHost(hostPart);
    if (!host) return std::nullopt;
    u.host = *host;
  }
  auto path = unescapeUrl(rest, false);
  if (!path) return std::nullopt;
  u.path = *path;
  return u;
}

// For "[::1]" the last colon starts ":1]", which is no valid port, so the address stays whole and
// only the brackets go. Letter case is kept; callers that compare hosts must fold it.
std::string Url::hostname() const {
  std::string_view h = host;
  const size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string Url::port() const {
  std::string_view h = host;
  const size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) return std::string(h.substr(colon + 1));
  return "";
}

std::string Url::queryFirst(std::string_view key) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto k = unescapeUrl(pair.substr(0, eq), true);
    if (!k) continue;
    // A name without "=" has an empty value, which a caller can't tell from an absent parameter.
    auto v = unescapeUrl(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!v) continue;
    if (*k == key) return *v;
  }
  return "";
}

std::string escapeUrl(std::string_view s, bool spaceAsPlus) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 as an index: byte 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace mvw
