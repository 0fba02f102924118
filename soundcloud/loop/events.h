// Event lines on standard output.
//
// The host reads one JSON object per line with its keys in ascending byte order and a fixed set of
// escapes, so the bytes are written by hand here rather than by a JSON library's serializer: compact,
// keys sorted by their bytes, the quotation mark, the reverse solidus and the characters below U+0020
// escaped (\b \f \n \r \t or \u00XX in lower-case hex), everything else (also "/") as raw UTF-8.
//
// Every line from every thread is written and flushed under one process-wide lock, so lines never
// interleave. Write errors are ignored: the service goes on and the line is lost.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vel::soundcloud {

using json = nlohmann::json;

// The lock held while a line is written; also taken by whoever must order itself against writers.
std::mutex& event_lock();

// The descriptor events go to: standard output, or another one in tests.
void set_event_fd(int fd);

// The exact bytes of one event line, line feed included.
std::string format_event_line(const json& event);
void append_json(std::string& out, const json& value);

// Writes one line under the event lock.
void emit_event(const json& event);
// The same, for a caller that already holds the event lock.
void emit_event_locked(const json& event);

// The member's value whatever its type; null when the member is missing or `object` is no object.
json member_or_null(const json& object, const char* key);

// An event named `name` that echoes the command's "uri" and "stream_id" (null when missing), as the
// answers to "favorite", "cover", "lyrics" and "source_link" do; callers add their own members.
json echo_event(std::string_view name, const json& command);

// The "error" event for a reason and the command it belongs to: "operation", "uri", "stream_id" and
// "request_id" copied from the command whatever their type, null when missing.
json error_event(std::string_view reason, const json& request);
// Writes the error event, or nothing for the reason "cancelled".
void emit_error(std::string_view reason, const json& request);

json ready_event();

}  // namespace vel::soundcloud
