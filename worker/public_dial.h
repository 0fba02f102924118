// The dial rule of the shared client: which resolved addresses the worker may connect to.
//
// Media and page URLs come from outside (the host's command, yt-dlp's output, the video site's replies,
// redirects). `validRemote` tests their literal hosts; a host name is tested here, address by
// address, after resolution and before any connection, so a link can never turn the worker into a
// client of the device's own network.
#pragma once

#include <string_view>
#include <sys/socket.h>

namespace mvw {

// True when a resolved address may be connected to: a global unicast address (not unspecified,
// loopback, multicast, link-local or the IPv4 broadcast address) that is not private
// (10/8, 172.16/12, 192.168/16, fc00::/7). IPv4-mapped IPv6 addresses are judged as IPv4.
bool dialAllowed(const struct sockaddr* addr, socklen_t len);
// The same test on a textual IPv4 or IPv6 address (for tables); false for text that is neither.
bool dialAllowedText(std::string_view ip);

// The failure text of a connection whose host has no address `dialAllowed` accepts.
extern const char kNoPublicAddress[];

}  // namespace mvw
