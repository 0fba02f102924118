// Reading members of JSON values from the host's commands and from yt-dlp or web answers, where any
// member may be missing or of another type than expected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vel::soundcloud {

using json = nlohmann::json;

// A JSON integer without fraction or exponent that is not negative (40.0, 1e2 and -1 are not).
inline std::optional<uint64_t> non_negative_integer(const json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

// The member as such an integer; nothing when missing or of another kind.
inline std::optional<uint64_t> non_negative_integer_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  return it == object.end() ? std::nullopt : non_negative_integer(*it);
}

// The member when it is a string (an empty string stays empty); nothing otherwise.
inline std::optional<std::string> string_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The member when it is the literal true.
inline bool true_member(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace vel::soundcloud
