// The address rule every remote media or page link must pass before the worker fetches it.
#pragma once

#include <string>

namespace mvw {

// True when `text` is an HTTPS URL (scheme in any case) with a host name, no user information (not
// even an empty one), a host that is not "localhost" or under ".local", and, when the host is an IP
// literal, an address that is not loopback, private, unspecified or link-local; any other host name
// must not hold a character that no host may hold (white space, controls, "#%/:<>?@[\\]^|").
// Any port is accepted; the addresses of a host name are tested when connecting, by the dial rule of
// public_address.h, which also refuses the multicast and broadcast literals this test lets through.
bool validRemote(const std::string& text);

}  // namespace mvw
