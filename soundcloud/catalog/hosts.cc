/*
 * Decides which URLs may be used by looking at their parsed parts, not their text. Both
 * allow-lists first run the shared check of scheme, port, credentials and host type, and read the
 * host only after it has passed.
 */
#include "catalog/hosts.h"

#include "public_address.h"

namespace vel::soundcloud {
namespace {

// HTTPS on port 443 with no user name or password: what both lists ask before looking at the host.
bool https_443_without_credentials(const Url& url) {
  return url.scheme == "https" && url.port_or_default() == 443 && url.username.empty() &&
         url.password.empty() && url.host_is_domain();
}

bool ends_with_label(std::string_view host, std::string_view domain) {
  // The dot must stand directly before the domain: "a.sndcdn.com" matches, "asndcdn.com" does not.
  // The bare domain does not match either, so is_media_url compares it separately.
  return host.size() > domain.size() + 1 && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

bool is_link_url(const Url& url) {
  if (!https_443_without_credentials(url)) return false;
  const std::string& host = *url.host;
  return host == kWebHost || host == kWebHostWww || host == kShortLinkHost;
}

bool is_media_url(const Url& url) {
  if (!https_443_without_credentials(url)) return false;
  const std::string& host = *url.host;
  return host == kMediaCdnDomain || ends_with_label(host, kMediaCdnDomain) || host == kMediaStreamingHost ||
         host == kApiHost;
}

bool is_public_https_url(const Url& url) {
  if (url.scheme != "https" || !url.username.empty() || !url.password.empty() || !url.host || url.host->empty())
    return false;
  std::string_view host = *url.host;
  // An IPv6 host is written in brackets, which are removed before the address is judged.
  if (host.front() == '[' && host.back() == ']') return vel::public_unicast_text(host.substr(1, host.size() - 2));
  if (!url.host_is_domain()) return vel::public_unicast_text(host);
  return host != "localhost" && !ends_with_label(host, "local");
}

std::string_view save_failed_reason(const std::error_code&) { return "credentials_save_failed"; }

}  // namespace vel::soundcloud
