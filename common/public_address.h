// Which network addresses a client that follows links from outside may connect to.
//
// Links and redirects come from servers we do not control; a client that follows them must never
// become a client of the device's own network. The rule: a global unicast address, that is not
// unspecified, loopback, multicast, link-local or the IPv4 broadcast address, and not private
// (10/8, 172.16/12, 192.168/16, fc00::/7). IPv4-mapped IPv6 addresses are judged as IPv4.
//
// A host name is judged by each address it resolves to, at connection time (a curl socket-open
// callback); an address written in a URL by its text.
#pragma once

#include <string_view>
#include <sys/socket.h>

namespace vel {

bool public_unicast(const struct sockaddr* addr, socklen_t len);
// The same test on a textual IPv4 or IPv6 address; false for text that is neither.
bool public_unicast_text(std::string_view ip);

}  // namespace vel
