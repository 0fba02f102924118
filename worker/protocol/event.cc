/*
 * Turns a tree of values into compact JSON text, appending to one output string. encodeEvent
 * writes the top-level members, appendJson visits the alternative each value holds, and arrays,
 * objects and records call back into appendJson for their items. The spelling of strings and
 * numbers is left to the vel helpers.
 */
#include "protocol/event.h"

#include "json_text.h"

namespace mvw {
namespace {

constexpr vel::JsonTextFormat kEventFormat{
    .escape_markup = true, .replace_ill_formed = true, .doubles = vel::JsonDoubleForm::bare};

}  // namespace

void appendJsonString(std::string& out, std::string_view s) { vel::append_json_string(out, s, kEventFormat); }

void appendJsonNumber(std::string& out, double d) { vel::append_json_double(out, d, kEventFormat.doubles); }

// Serves both Object and Record, since each iterates as key and value pairs. The container alone
// decides the order, and a key repeated in a Record would be written twice.
template <typename Members>
void appendMembers(std::string& out, const Members& m) {
  out += '{';
  bool first = true;
  for (const auto& [key, item] : m) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, key);
    out += ':';
    appendJson(out, item);
  }
  out += '}';
}

void appendJson(std::string& out, const Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(int64_t i) const { vel::append_json_integer(out, i); }
    // Kept apart from int64_t so that UINT64_MAX comes out as 18446744073709551615.
    void operator()(uint64_t u) const { vel::append_json_integer(out, u); }
    void operator()(double d) const { appendJsonNumber(out, d); }
    void operator()(const std::string& s) const { appendJsonString(out, s); }
    void operator()(const Array& a) const {
      out += '[';
      bool first = true;
      for (const auto& item : a) {
        if (!first) out += ',';
        first = false;
        appendJson(out, item);
      }
      out += ']';
    }
    // std::map orders std::string keys by unsigned byte comparison, which is the order wanted.
    void operator()(const Object& o) const { appendMembers(out, o); }
    void operator()(const Record& r) const { appendMembers(out, r); }
  };
  std::visit(Visitor{out}, value.v);
}

std::string encodeEvent(const Event& event) {
  std::string line;
  line.reserve(256);
  appendMembers(line, event);
  // Line breaks inside strings are escaped, so this is the only newline in the line.
  line += '\n';
  return line;
}

}  // namespace mvw
