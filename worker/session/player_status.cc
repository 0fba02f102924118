/*
 * Turns the status file into values in three steps: `readStatusFile` fetches a bounded text,
 * `decodeStatus` makes a map of it, and the readers take single values from the map. Failure of
 * the first two gives nothing, while the readers fall back to 0, false or "<nil>", so a caller can
 * use any decoded map without checking its keys.
 */
#include "session/player_status.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <limits>
#include <unistd.h>

#include "lookup/json_fields.h"

namespace mvw {
namespace {

// Copies a parsed value by recursion, which the depth limit given to `parseJson` keeps bounded.
// Integers become doubles too, so they are exact only up to 2^53; null ends in the default case.
Value toValue(const ojson& j) {
  switch (j.type()) {
    case ojson::value_t::boolean:
      return Value(j.get<bool>());
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
    case ojson::value_t::number_float:
      return Value(j.get<double>());
    case ojson::value_t::string:
      return Value(j.get<std::string>());
    case ojson::value_t::array: {
      Array a;
      for (const auto& item : j) a.push_back(toValue(item));
      return Value(std::move(a));
    }
    case ojson::value_t::object: {
      Object o;
      for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = toValue(it.value());
      return Value(std::move(o));
    }
    default:
      return Value();
  }
}

// The pointer leads into `status` and is good only as long as that map is.
const Value* find(const Object& status, const std::string& key) {
  const auto it = status.find(key);
  return it == status.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<std::string> readStatusFile(const std::string& path) {
  // Opened without blocking and read only when it is a regular file: a FIFO or a device put in the
  // status file's place must not hold up the playback task.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  // Asks the open descriptor, not the path, so the file checked is the file read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  bool ok = true;
  // Stops once the limit is passed, with at most one buffer too much.
  while (text.size() <= kMaxStatusBytes) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // A text cut short by a read error is dropped.
  if (!ok) return std::nullopt;
  // Keeps one byte over the limit, which is how `decodeStatus` recognises a file that was too
  // long.
  if (text.size() > kMaxStatusBytes + 1) text.resize(kMaxStatusBytes + 1);
  return text;
}

std::optional<Object> decodeStatus(std::string_view text) {
  if (text.size() > kMaxStatusBytes) return std::nullopt;
  ojson j;
  if (!parseJson(text, j, kMaxStatusDepth) || !j.is_object()) return std::nullopt;
  Object out;
  for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = toValue(it.value());
  return out;
}

double statusNumber(const Object& status, const std::string& key) {
  const Value* v = find(status, key);
  if (v == nullptr) return 0;
  // Only doubles count: an integer in a map not made by `decodeStatus` gives 0.
  if (const double* d = std::get_if<double>(&v->v)) return *d;
  return 0;
}

bool statusFlag(const Object& status, const std::string& key) {
  const Value* v = find(status, key);
  if (v == nullptr) return false;
  if (const bool* b = std::get_if<bool>(&v->v)) return *b;
  return false;
}

std::string statusText(const Object& status, const std::string& key) {
  const Value* v = find(status, key);
  if (v == nullptr || std::holds_alternative<std::nullptr_t>(v->v)) return "<nil>";
  if (const std::string* s = std::get_if<std::string>(&v->v)) return *s;
  std::string out;
  appendJson(out, *v);
  return out;
}

int64_t truncateMs(double ms) {
  // NaN compares false with both limits and would reach the cast, which is undefined for it.
  if (std::isnan(ms)) return 0;
  // 2^63 is exactly representable; every double below it truncates into range.
  constexpr double kLimit = 9223372036854775808.0;
  if (ms >= kLimit) return std::numeric_limits<int64_t>::max();
  if (ms <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

}  // namespace mvw
