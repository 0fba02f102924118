// The loopback relay: how a player reads one remote stream without reaching the internet itself.
//
// `proxy` opens a small HTTP server on 127.0.0.1 that answers GET and HEAD for one path, the relay
// token, by fetching the same bytes from the stream's server through the shared client (so the
// public-address dial rule and the redirect policy apply), with the stream's own allowed headers
// (`cleanHeaders`) and the player's "Range" header copied unchanged; no other header of the player
// is passed on. The token is random (see `tokenSecret`), so only the player that was given the URL
// can use the relay. Upstream 200, 206 and 416 replies are passed through with their status and their
// "Content-Length", "Content-Range", "Accept-Ranges" and "Content-Type"; the body is copied through
// a 64 KiB buffer. Every other outcome is a plain-text error:
//   404 "404 page not found"  wrong path, or a method other than GET and HEAD
//   502 "source"              the upstream request cannot be built (no usable URL)
//   502 "network"             the upstream cannot be reached, is refused, or times out
//   502 "upstream"            an upstream status other than 200, 206 and 416
//
// Lifetime: the relay runs until its close function is called (by the session that opened it). The
// close function closes the listener and every open connection at once and returns once every
// request has finished. Upstream requests end with the player's connection, with the server's close
// and with the session's context, whichever comes first. Any number of requests may run at once.
#pragma once

#include <functional>
#include <string>

#include "context.h"
#include "protocol/error.h"
#include "resolve/format.h"
#include "resolve/http_client.h"

namespace mvw {

// Starts a relay of `f` (its URL and header map are copied). On success sets `url` to
// "http://127.0.0.1:PORT/TOKEN", `close` to the function that stops the relay (safe to call more
// than once) and, when given, `*secret` to the token's secret part. On failure (no token, or the
// listener could not be opened) returns the error and nothing runs. `client` must outlive the relay.
Error proxy(const vel::ContextPtr& sessionCtx, HttpClient& client, const format& f, std::string& url,
            std::function<void()>& close, std::string* secret = nullptr);

// The secret part of a loopback URL's token: kTokenSecretLength characters of base 36 (digits and
// lower-case letters) from the system's random generator, about 62 bits, so no other local process
// can guess the URL. Empty when the generator fails.
inline constexpr size_t kTokenSecretLength = 12;
std::string tokenSecret();

// The relay token: the base name of $TMPDIR ("tmp" when unset or empty) followed by `secret`.
std::string relayToken(const char* tmpdir, const std::string& secret);

// A new token for a loopback URL (a relay's or the split-stream feed's): `token` and its `secret`
// part; an error when the random generator fails.
Error newLoopbackToken(std::string& token, std::string& secret);

// The token as it appears in the relay URL's path: bytes other than letters, digits, "-", ".", "_"
// and "~" are percent-encoded, so an odd TMPDIR name cannot break the URL.
std::string tokenPath(const std::string& token);

}  // namespace mvw
