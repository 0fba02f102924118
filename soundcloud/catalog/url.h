// URLs as the service reads them: page links from the host, media addresses from yt-dlp, playlists and
// redirects, and the extractor address it hands to yt-dlp.
//
// Written by hand after the WHATWG URL Standard (the basic URL parser, its host parser with IPv4 and
// IPv6 forms, its percent-encode sets and the application/x-www-form-urlencoded serializer) because
// the host allow-lists must compare exactly the host a browser-grade parser would see, and neither
// curl's URL API nor anything else in the stack parses by those rules (curl keeps "\" as is, leaves
// "0x7f.1" alone and has no notion of special schemes). A host name that is not all ASCII goes
// through UTS #46 (idna.h), which ICU does; an all-ASCII one is only lower-cased and never reaches it.
//
// Every function here is pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vel::soundcloud {

struct Url {
  std::string scheme;                // lower case, without ':'
  std::string username;              // percent-encoded
  std::string password;              // percent-encoded
  std::optional<std::string> host;   // serialized host: a domain, "1.2.3.4", "[::1]", or an opaque host
  std::optional<uint16_t> port;      // absent when it is the scheme's default
  bool opaque_path = false;          // "velsoundcloud:search", "mailto:x": the path is one string
  std::vector<std::string> path;     // segments (or the one opaque string)
  std::optional<std::string> query;  // without '?'
  std::optional<std::string> fragment;  // without '#'

  bool special() const;
  // The explicit port, else the scheme's default; absent for a scheme without one.
  std::optional<uint16_t> port_or_default() const;
  // True when the host is a domain name (not an IP address, opaque or empty host).
  bool host_is_domain() const;

  std::string path_string() const;  // "/a/b", or the opaque path
  std::string href() const;         // the serialized URL
  // The href without its fragment, as sent in a request line.
  std::string href_without_fragment() const;
};

// Parses `input`, resolved against `base` when given (relative references need one). nullopt when the
// standard's parser returns failure; input that is not UTF-8 fails too.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The application/x-www-form-urlencoded byte serializer: ASCII letters, digits and "*-._" kept, space
// as "+", every other byte as "%XX" with upper-case hex.
std::string form_urlencode(std::string_view text);
// Name/value pairs serialized and joined with "&", as URLSearchParams writes them.
std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// Sets the query from pairs (as appending them to an empty URLSearchParams does).
void set_query_pairs(Url& url, const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace vel::soundcloud
