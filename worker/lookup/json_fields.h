// Reading outside JSON (yt-dlp's dump, the video site's replies) into plain records.
//
// The rules: members are matched to fields by key, an exact match first, else without regard to
// letter case; members no field names are ignored; null leaves a field as it is; a value of the wrong
// type (text for a number, a fraction or out-of-range number for an integer, a non-text header value)
// fails the whole reading. A text is one JSON value with nothing but white space around it (a NUL
// byte, which the parser would take for the end of the text, makes it no JSON). Nesting is capped
// before parsing at a depth that deep replies never reach but that keeps every recursive step on a
// tree (copying, comparing, writing) within a thread's stack; invalid UTF-8 reads as U+FFFD.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.h"
#include "resolve/ascii.h"
#include "utf8.h"

namespace mvw {

using ojson = nlohmann::ordered_json;  // keeps members in document order: the last of repeated keys wins

// As deep as the command decoder goes.
inline constexpr int kMaxJsonDepth = 10000;

// True when `text` may be handed to the parser as one JSON text: no NUL byte (in JSON a NUL can only
// stand escaped inside a string; raw, the parser would end the text there) and no deeper nesting
// than kMaxJsonDepth.
inline bool parsableJson(std::string_view text, int maxDepth = kMaxJsonDepth) {
  return text.find('\0') == std::string_view::npos && vel::json_nesting_within(text, maxDepth);
}

// Parses one JSON text (nothing but white space around it); false when it does not read or nests
// deeper than `maxDepth`.
inline bool parseJson(std::string_view text, ojson& out, int maxDepth = kMaxJsonDepth) {
  if (!parsableJson(text, maxDepth)) return false;
  if (vel::is_valid_utf8(text)) {
    out = ojson::parse(text.begin(), text.end(), nullptr, false);
  } else {
    out = ojson::parse(vel::lossy_utf8_per_byte(text), nullptr, false);
  }
  return !out.is_discarded();
}

// Runs the event handler `sax` over `text` read as one JSON text by the rules of `parseJson`, without
// building any value: false when the text is no JSON or the handler stopped the reading. The text is
// not copied unless it holds invalid UTF-8.
template <typename Sax>
bool saxParseJson(std::string_view text, Sax& sax) {
  if (!parsableJson(text)) return false;
  if (vel::is_valid_utf8(text)) return ojson::sax_parse(text.data(), text.data() + text.size(), &sax);
  const std::string clean = vel::lossy_utf8_per_byte(text);
  return ojson::sax_parse(clean, &sax);
}

// An event handler that takes every event and keeps nothing; a base for handlers that look at a few.
struct SaxIgnoring : nlohmann::json_sax<ojson> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

inline bool readString(const ojson& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

inline bool readInt(const ojson& v, int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  return false;
}

inline bool readDouble(const ojson& v, double& out) {
  if (v.is_null()) return true;
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

inline bool readBool(const ojson& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

inline bool readHeaders(const ojson& v, std::map<std::string, std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  out.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string value;
    if (!readString(it.value(), value)) return false;
    out[it.key()] = value;
  }
  return true;
}

// One JSON member bound to a field of record `Rec`.
template <typename Rec>
struct Binding {
  const char* key;
  bool (*read)(const ojson&, Rec&);
};

// Applies the members of `obj` to `rec` in document order (null: nothing; not an object: false).
template <typename Rec, size_t N>
bool readObject(const ojson& obj, Rec& rec, const Binding<Rec> (&bindings)[N]) {
  if (obj.is_null()) return true;
  if (!obj.is_object()) return false;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const Binding<Rec>* match = nullptr;
    for (const auto& b : bindings) {
      if (it.key() == b.key) {
        match = &b;
        break;
      }
    }
    if (match == nullptr) {
      const std::string lowered = asciiLower(it.key());
      for (const auto& b : bindings) {
        if (lowered == asciiLower(b.key)) {
          match = &b;
          break;
        }
      }
    }
    if (match != nullptr && !match->read(it.value(), rec)) return false;
  }
  return true;
}

// Reads an array of records, each element by `bindings` (null: nothing; not an array, or an element
// that does not read: false). `out` is replaced whole.
template <typename Rec, size_t N>
bool readList(const ojson& list, std::vector<Rec>& out, const Binding<Rec> (&bindings)[N]) {
  if (list.is_null()) return true;
  if (!list.is_array()) return false;
  out.clear();
  for (const auto& item : list) {
    Rec rec;
    if (!readObject(item, rec, bindings)) return false;
    out.push_back(std::move(rec));
  }
  return true;
}

}  // namespace mvw
