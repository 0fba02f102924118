// What the fuzz targets share: a check that stops the run with the failed condition named, so
// libFuzzer keeps the input that broke a documented promise of the code under test (not only a
// crash or undefined behaviour), and the input as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(condition)                                                                  \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);       \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)

inline std::string_view fuzz_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Honest media bytes for targets that play a server: the byte at offset o is a fixed function of o,
// so a reader can tell that what it was handed is what lies at the position it asked for. The loops
// carry no coverage: they are the harness's, and would only slow the fuzzer down.
inline uint8_t honest_byte(uint64_t offset) { return static_cast<uint8_t>((offset * 131) ^ (offset >> 9)); }

__attribute__((noinline, no_sanitize("coverage"))) inline void fill_honest(uint8_t* out, size_t n, uint64_t offset) {
  for (size_t i = 0; i < n; ++i) out[i] = honest_byte(offset + i);
}

__attribute__((noinline, no_sanitize("coverage"))) inline bool is_honest(const uint8_t* bytes, size_t n, uint64_t offset) {
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != honest_byte(offset + i)) return false;
  }
  return true;
}
