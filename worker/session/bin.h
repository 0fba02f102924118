// Finding the program files the worker runs or preloads.
//
// Each file is searched again on every use, so a file installed while the worker runs is found next
// time: the first of "bin/tg5040/NAME", "bin/NAME" (both relative to the working directory),
// "/usr/trimui/bin/NAME" and "/usr/bin/NAME" that is a regular file with an execute bit.
#pragma once

#include <string>

namespace mvw {

// True when `path`, symbolic links followed, names a regular file with at least one execute bit.
bool executable(const std::string& path);

// The first candidate path for `name` that is `executable`, as built (relative when found relative);
// empty when none qualifies.
std::string bin(const std::string& name);

// The same search over other directories (for tests).
std::string binIn(const std::string& name, const char* const* dirs, size_t count);

}  // namespace mvw
