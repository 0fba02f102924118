// JSON text written by hand where its bytes are fixed, and the nesting check made before parsing.
//
// The programs' event lines are compared byte for byte by their readers, so their JSON is written
// here rather than by a library's serializer: compact, strings escaped by a fixed rule, numbers in the
// shortest form that reads back to the same double. The programs' formats differ in a few choices,
// which are the options below; each program keeps its own format as a constant beside its writer.
//
// Common to every format: the quotation mark and the reverse solidus escaped as \" and \\, the
// controls below U+0020 as \b \f \n \r \t or \u00XX in lower-case hex, "/" and U+007F raw; integers in
// decimal; a number that is not finite as null (JSON has no text for it).
//
// The parser the programs use has no depth limit, and every recursive step on a parsed tree (copying,
// comparing, writing) uses stack, so outside JSON is checked for its nesting before it is parsed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vel {

// How a double is laid out once its shortest round-trip digits are known.
enum class JsonDoubleForm {
  // Fixed notation for magnitudes in [1e-6, 1e21) and zero, with no decimal point for whole numbers
  // ("30", "0.000001", "-0"); otherwise exponent notation with a signed exponent ("1e-7", "1.5e+21").
  bare,
  // Fixed notation with at least one digit after the point for magnitudes in [1e-5, 1e21) and zero
  // ("30.0", "0.00001", "0.0"); otherwise exponent notation, the exponent unsigned when positive
  // ("1e-6", "1.5e21").
  pointed,
};

struct JsonTextFormat {
  // "<", ">" and "&" as \u003c, \u003e, \u0026, and U+2028, U+2029 as \u2028, \u2029, so that the
  // text can stand inside markup or a script as it is.
  bool escape_markup = false;
  // Bytes that are not part of well-formed UTF-8 written as \ufffd, one for each byte (the per-byte
  // rule of utf8.h), instead of passed through raw.
  bool replace_ill_formed = false;
  JsonDoubleForm doubles = JsonDoubleForm::bare;
};

void append_json_string(std::string& out, std::string_view s, const JsonTextFormat& format);
void append_json_double(std::string& out, double d, JsonDoubleForm form);
void append_json_integer(std::string& out, int64_t i);
void append_json_integer(std::string& out, uint64_t u);

// True when no array or object in `text` nests deeper than `max_depth` (brackets inside strings do
// not count). Meant for text that is then parsed: it checks only the brackets.
bool json_nesting_within(std::string_view text, int max_depth);

}  // namespace vel
