// UTF-8 helpers shared by the programs that read outside text.
//
// Outside input (command lines, metadata) may hold invalid UTF-8. Readers that must accept it turn each
// invalid byte into U+FFFD before a strict parser sees the text, so one bad byte costs one replacement
// character and never the whole line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vel {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one code point at the start of `s`. Returns the code point and sets `size` to the bytes it
// took. An invalid or truncated sequence, an overlong form, a surrogate or a value above U+10FFFF gives
// U+FFFD with `size` 1 (so the caller resumes at the next byte). `s` must not be empty.
char32_t decodeUtf8(std::string_view s, size_t& size);

// Appends the UTF-8 form of `cp` (U+FFFD for a surrogate or a value above U+10FFFF).
void appendUtf8(std::string& out, char32_t cp);

// True when `s` is entirely valid UTF-8.
bool validUtf8(std::string_view s);

// `s` with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view s);

// True for the white-space characters of Unicode (the ASCII ones, U+0085, U+00A0 and the space
// separators, line and paragraph separators).
bool isUnicodeSpace(char32_t cp);

// `s` without white space at either end.
std::string trimSpace(std::string_view s);

}  // namespace vel
