// A URL parser for the worker's source and stream links.
//
// It reads a URL the way the worker's rules need it: scheme (lower case), user information (present or
// not, also when empty), host with optional port (an IPv6 literal in brackets), the path with its
// percent escapes decoded, the raw query and its parameters. Written by hand because the rules depend
// on exact details (an empty user information counts, the first value of a parameter counts, a pair
// with a bad escape is skipped) that a general-purpose library answers differently.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mvw {

struct Url {
  std::string scheme;    // lower case; empty for a relative reference
  std::string opaque;    // the rest after "scheme:" when it does not begin with "/"
  bool hasUser = false;  // there was user information before an "@", even an empty one
  std::string user;      // the raw user information
  std::string host;      // host and optional port, as written (brackets kept), escapes decoded
  std::string path;      // decoded path
  std::string rawQuery;  // the text after the first "?", without the fragment
  std::string fragment;  // the text after "#"

  // The host without port and without the brackets of an IPv6 literal.
  std::string hostname() const;
  // The port, or empty.
  std::string port() const;
  // The first value of query parameter `key` ("+" and percent escapes decoded); empty when absent.
  std::string queryFirst(std::string_view key) const;
};

// Empty when `raw` is not a URL: control characters, a malformed scheme, a bad percent escape in the
// host or path, an invalid port, malformed user information or an unclosed IPv6 bracket.
std::optional<Url> parseUrl(std::string_view raw);

// Decodes percent escapes (and "+" as a space when `plusIsSpace`); empty result on a bad escape.
std::optional<std::string> unescapeUrl(std::string_view s, bool plusIsSpace);
// Percent-encodes (upper-case hex) every byte but letters, digits, "-", ".", "_" and "~"; a space
// becomes "+" instead when `spaceAsPlus` (a query component's form).
std::string escapeUrl(std::string_view s, bool spaceAsPlus);

}  // namespace mvw
