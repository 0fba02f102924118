// The engine's log: one callback set by the host, lines of at most 511 characters, and no line that
// carries a link (stream URLs can hold signed tokens the host must not write to its log).
#pragma once

#include <cstddef>
#include <string>

#include "tube_api.h"

namespace tube {

constexpr size_t kLogLineBytes = 512;

// Stores the host's callback (null: logging off). Takes no lock: the host sets it before init.
void set_log_callback(MVTubeLogFn fn);

// Whether a formatted line may reach the host.
bool log_line_allowed(const char* line);

// FFmpeg's text for an error code.
std::string av_error_text(int e);

}  // namespace tube

// Formats into 512 bytes (longer lines are cut), drops lines with links, calls the callback under
// the log lock on whatever thread logs.
void Tube_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
