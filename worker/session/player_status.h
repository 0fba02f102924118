// The status line that the player shim rewrites in the session directory, as the playback task reads
// it on every tick.
//
// The line is read as one JSON object whose numbers all become floating-point values, so a "state"
// event can carry the status map on as it was read; the tick's own values come from it through the
// readers below, which treat a missing key or a value of another type as 0 or false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/event.h"

namespace mvw {

// More than this many bytes is no status line of the shim: such a file is not decoded.
inline constexpr size_t kMaxStatusBytes = 64 * 1024;
inline constexpr int kMaxStatusDepth = 512;

// The whole file at `path`, or nothing when it cannot be opened or read or is not a regular file (a
// FIFO is neither waited for nor read). A file longer than
// kMaxStatusBytes reads as its first kMaxStatusBytes + 1 bytes (which then do not decode).
std::optional<std::string> readStatusFile(const std::string& path);

// The status text as a map from key to value, numbers as doubles; nothing unless the text is exactly
// one JSON object (white space around it allowed) that nests at most kMaxStatusDepth deep: the map is
// copied, and written again into "state" events, by recursive steps. A repeated key keeps its last
// value; invalid UTF-8 reads as U+FFFD.
std::optional<Object> decodeStatus(std::string_view text);

// The value under `key` when it is a number, else 0.
double statusNumber(const Object& status, const std::string& key);
// The value under `key` when it is a boolean, else false.
bool statusFlag(const Object& status, const std::string& key);
// The value under `key` as a text: "true", "false", a number in its shortest form, a string as it is,
// "<nil>" when the key is missing or null; arrays and objects as their JSON text.
std::string statusText(const Object& status, const std::string& key);

// `ms` truncated toward zero, saturating at the ends of the signed 64-bit range (NaN gives 0).
int64_t truncateMs(double ms);

}  // namespace mvw
