// Event values and the exact bytes of an event line.
//
// The host reads one compact JSON object per line and some hosts compare bytes, so the encoding is
// written by hand (with common/json_text.h) instead of by a library's formatting: keys of maps in
// ascending byte order, "<", ">", "&", U+2028 and U+2029 escaped as \u003c, \u003e, \u0026, \u2028,
// \u2029, invalid UTF-8 written as \ufffd, integers in decimal, and floating-point numbers in their
// shortest round-trip form without an exponent for magnitudes in [1e-6, 1e21).
//
// Two kinds of JSON objects exist: an `Object` (a map: written in ascending byte order of its keys, as
// every event is) and a `Record` (a fixed record such as a search result: written in the order its
// fields were added).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mvw {

struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;
using Record = std::vector<std::pair<std::string, Value>>;

struct Value {
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object, Record> v;

  Value() : v(nullptr) {}
  Value(std::nullptr_t) : v(nullptr) {}
  Value(bool b) : v(b) {}
  Value(int i) : v(static_cast<int64_t>(i)) {}
  Value(long i) : v(static_cast<int64_t>(i)) {}
  Value(long long i) : v(static_cast<int64_t>(i)) {}
  Value(unsigned u) : v(static_cast<uint64_t>(u)) {}
  Value(unsigned long u) : v(static_cast<uint64_t>(u)) {}
  Value(unsigned long long u) : v(static_cast<uint64_t>(u)) {}
  Value(double d) : v(d) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}
  Value(Record r) : v(std::move(r)) {}
};

// An event is a map from key to value that holds at least "event" and "request".
using Event = Object;

// Appends the JSON text of `value` to `out`.
void appendJson(std::string& out, const Value& value);
void appendJsonString(std::string& out, std::string_view s);
void appendJsonNumber(std::string& out, double d);

// The whole event line, ended by "\n".
std::string encodeEvent(const Event& event);

}  // namespace mvw
