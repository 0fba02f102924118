#include "protocol/command.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "utf8.h"

namespace mvw {
namespace {

using json = nlohmann::json;

enum class Kind { string, integer, boolean };

struct Field {
  const char* key;
  Kind kind;
  std::string command::*str = nullptr;
  int64_t command::*num = nullptr;
  bool command::*flag = nullptr;
};

Field stringField(const char* key, std::string command::*m) { return {key, Kind::string, m, nullptr, nullptr}; }
Field intField(const char* key, int64_t command::*m) { return {key, Kind::integer, nullptr, m, nullptr}; }
Field boolField(const char* key, bool command::*m) { return {key, Kind::boolean, nullptr, nullptr, m}; }

const Field kFields[] = {
    stringField("engine", &command::Engine),      stringField("output", &command::Output),
    stringField("title", &command::Title),        stringField("artist", &command::Artist),
    stringField("track", &command::Track),        stringField("preferred", &command::Preferred),
    intField("duration_ms", &command::Duration),  stringField("cmd", &command::Cmd),
    intField("request", &command::Request),       stringField("query", &command::Query),
    boolField("refresh", &command::Refresh),      stringField("source", &command::Source),
    intField("quality", &command::Quality),       intField("card", &command::Card),
    stringField("card_id", &command::CardID),     intField("volume", &command::Volume),
    intField("position_ms", &command::Position),  intField("x", &command::X),
    intField("y", &command::Y),                   intField("w", &command::W),
    intField("h", &command::H),                   boolField("paused", &command::Paused),
    intField("hidden", &command::Hidden),
};

// Simple case folding of a key, enough to compare it with the record's keys, which are lower-case
// ASCII: ASCII letters fold to lower case, and the two non-ASCII letters whose simple case folding is
// an ASCII letter (KELVIN SIGN to "k", LATIN SMALL LETTER LONG S to "s") fold to it. Any other
// non-ASCII character keeps the key from matching.
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  size_t i = 0;
  while (i < key.size()) {
    size_t n;
    const char32_t cp = vel::decode_utf8(key.substr(i), n);
    i += n;
    if (cp >= 'A' && cp <= 'Z') {
      out += static_cast<char>(cp - 'A' + 'a');
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp == 0x212A) {
      out += 'k';
    } else if (cp == 0x17F) {
      out += 's';
    } else {
      out += '\x01';  // never part of a known key
    }
  }
  return out;
}

const Field* findField(std::string_view key) {
  const std::string folded = foldKey(key);
  for (const auto& f : kFields) {
    if (folded == f.key) return &f;
  }
  return nullptr;
}

// Reads the event stream of the parser into a command: values at depth 1 (members of the top-level
// object) go to their fields, everything deeper belongs to an ignored member.
class Reader : public nlohmann::json_sax<json> {
 public:
  explicit Reader(command& out) : out_(out) {}

  bool null() override {
    return true;  // the line null is an empty command; a member null leaves its field unset
  }
  bool boolean(bool v) override {
    if (!member()) return depth_ > 0;
    if (field_->kind != Kind::boolean) return false;
    out_.*(field_->flag) = v;
    return true;
  }
  bool number_integer(number_integer_t v) override {
    if (!member()) return depth_ > 0;
    if (field_->kind != Kind::integer) return false;
    out_.*(field_->num) = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (!member()) return depth_ > 0;
    if (field_->kind != Kind::integer || v > static_cast<number_unsigned_t>(INT64_MAX)) return false;
    out_.*(field_->num) = static_cast<int64_t>(v);
    return true;
  }
  bool number_float(number_float_t, const string_t&) override {
    // A fraction, an exponent or a value outside the signed 64-bit range: never an integer.
    if (!member()) return depth_ > 0;
    return false;
  }
  bool string(string_t& v) override {
    if (!member()) return depth_ > 0;
    if (field_->kind != Kind::string) return false;
    out_.*(field_->str) = std::move(v);
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) field_ = findField(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // True when the value that just came is a member of the top-level object with a known key.
  bool member() const { return depth_ == 1 && field_ != nullptr; }

  bool open(bool object) {
    if (depth_ == 0 && !object) return false;  // the line must be an object (or null)
    if (depth_ == 1 && field_ != nullptr) return false;  // no known key holds an object or array
    if (++depth_ > kMaxCommandDepth) return false;
    return true;
  }

  command& out_;
  size_t depth_ = 0;
  const Field* field_ = nullptr;
};

// Prepares valid UTF-8 text for the parser, which refuses two things that a command line may hold:
// "\u" escapes of lone UTF-16 surrogates inside strings become "\ufffd" (a surrogate pair stays), and
// a number too large for a double outside strings becomes 0.0, which, like the number as written, is
// no integer: so it is refused for an integer key and ignored for an unknown key.
std::string normalizeForParser(std::string_view s) {
  auto hexAt = [&](size_t pos, unsigned& value) {
    if (pos + 4 > s.size()) return false;
    value = 0;
    for (size_t i = pos; i < pos + 4; ++i) {
      const char c = s[i];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  };
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (!inString) {
      if (c == '-' || (c >= '0' && c <= '9')) {
        size_t end = i + 1;
        while (end < s.size() && std::strchr("0123456789+-.eE", s[end]) != nullptr) ++end;
        const std::string number(s.substr(i, end - i));
        if (!std::isfinite(std::strtod(number.c_str(), nullptr))) {
          out += "0.0";
        } else {
          out += number;
        }
        i = end;
        continue;
      }
      if (c == '"') inString = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      ++i;
      continue;
    }
    unsigned u;
    if (s[i + 1] != 'u' || !hexAt(i + 2, u)) {
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      unsigned low;
      if (i + 11 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' && hexAt(i + 8, low) &&
          low >= 0xDC00 && low <= 0xDFFF) {
        out.append(s.substr(i, 12));
        i += 12;
        continue;
      }
      out += "\\ufffd";
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out += "\\ufffd";
    } else {
      out.append(s.substr(i, 6));
    }
    i += 6;
  }
  return out;
}

}  // namespace

std::optional<command> decodeCommand(std::string_view line) {
  // The parser would skip a byte-order mark; a command line has none, so the line is not one value.
  if (line.size() >= 3 && line.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  // The parser ends the text at a NUL byte; whatever follows it would go unseen.
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text = vel::lossy_utf8_per_byte(line);
  text = normalizeForParser(text);
  command out;
  Reader reader(out);
  if (!json::sax_parse(text, &reader, json::input_format_t::json, true, false)) return std::nullopt;
  return out;
}

}  // namespace mvw
