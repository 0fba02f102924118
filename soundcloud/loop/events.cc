/*
 * Builds event objects, writes them as JSON text and sends each as one line to a descriptor shared
 * by the whole process. The builders copy members out of a command, format_event_line turns the
 * result into bytes through the recursive append_json, and write_line sends them. The mutex from
 * event_lock must be held around write_line: emit_event takes it, while emit_event_locked relies
 * on its caller.
 */
#include "loop/events.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "fd_io.h"
#include "json_text.h"

namespace vel::soundcloud {
namespace {

// Atomic because set_event_fd may store a new value while another thread is writing a line.
std::atomic<int> g_event_fd{1};

// Only what JSON requires is escaped; every other byte goes out raw, as the protocol reads it.
constexpr JsonTextFormat kEventFormat{
    .escape_markup = false, .replace_ill_formed = false, .doubles = JsonDoubleForm::pointed};

// Keys and string values both pass through here, so they are escaped alike.
void append_string(std::string& out, std::string_view s) { append_json_string(out, s, kEventFormat); }

// A failed write loses the line; the service goes on.
void write_line(const std::string& line) { vel::write_all(g_event_fd.load(), line.data(), line.size()); }

}  // namespace

// The mutex is built on first use, which the language makes safe between threads. It is not
// recursive: a thread that holds it must call emit_event_locked, as emit_event would lock it a
// second time.
std::mutex& event_lock() {
  static std::mutex mu;
  return mu;
}

// Only the number is stored: the previous descriptor is not closed, and the caller keeps ownership
// of the new one.
void set_event_fd(int fd) { g_event_fd = fd; }

void append_json(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out += "null";
      break;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case json::value_t::number_integer:
      append_json_integer(out, value.get<int64_t>());
      break;
    // Kept apart from the signed case because values above 9223372036854775807 do not fit an
    // int64_t.
    case json::value_t::number_unsigned:
      append_json_integer(out, value.get<uint64_t>());
      break;
    case json::value_t::number_float:
      append_json_double(out, value.get<double>(), kEventFormat.doubles);
      break;
    case json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      break;
    // JSON has no form for binary data, so it is written as null and the line stays valid.
    case json::value_t::binary:
      out += "null";
      break;
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, item);
      }
      out.push_back(']');
      break;
    }
    case json::value_t::object: {
      // Sorted here rather than trusting the container's order: byte order is part of the protocol.
      std::vector<std::pair<std::string_view, const json*>> members;
      // The views and pointers refer into `value`, so nothing is copied; they hold because `value`
      // is not changed during the call.
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                            [](char x, char y) {
                                              // Where char is signed, the byte C3 that starts "é"
                                              // would count as negative and sort before "a"; as
                                              // unsigned it is 195 and sorts after "z".
                                              return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                            });
      });
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, key);
        out.push_back(':');
        append_json(out, *member);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string format_event_line(const json& event) {
  std::string line;
  append_json(line, event);
  line.push_back('\n');
  return line;
}

void emit_event_locked(const json& event) { write_line(format_event_line(event)); }

// The line is formatted before the lock is taken, so other writers wait only for the write itself.
void emit_event(const json& event) {
  std::string line = format_event_line(event);
  std::lock_guard<std::mutex> lock(event_lock());
  write_line(line);
}

json member_or_null(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

// Members a caller adds later still come out in the right place, as append_json sorts when the
// line is written.
json echo_event(std::string_view name, const json& command) {
  return json{{"event", std::string(name)},
              {"uri", member_or_null(command, "uri")},
              {"stream_id", member_or_null(command, "stream_id")}};
}

json error_event(std::string_view reason, const json& request) {
  return json{{"event", "error"},
              {"reason", std::string(reason)},
              {"operation", member_or_null(request, "cmd")},
              {"uri", member_or_null(request, "uri")},
              {"stream_id", member_or_null(request, "stream_id")},
              {"request_id", member_or_null(request, "request_id")}};
}

void emit_error(std::string_view reason, const json& request) {
  if (reason == "cancelled") return;
  emit_event(error_event(reason, request));
}

json ready_event() {
  return json{{"event", "ready"},
              {"api", "yt-dlp-public-unofficial"},
              {"build", "Shared-v1.10.3-SoundCloud"},
              {"credentials_required", false}};
}

}  // namespace vel::soundcloud
