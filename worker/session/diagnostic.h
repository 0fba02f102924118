// The filter that passes a few of the stock player's own log lines to the host as "diagnostic"
// events.
//
// Both output streams of one player come through here. A failed session should be explainable from
// the host's log, but the player prints media links (with their tokens and signatures) and can print
// a lot: so only short lines that name a failure are sent, never one that mentions a link or a
// credential, and at most 12 per session. Nothing the player prints can fail the session or stall the
// player: every chunk is taken whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace mvw {

inline constexpr size_t kDiagnosticLines = 12;        // events per session
inline constexpr size_t kDiagnosticPending = 16384;   // bytes held while waiting for a line end
inline constexpr size_t kDiagnosticLineBytes = 512;   // longer lines are skipped

class vendorDiagnostic {
 public:
  // `send` gets each message ("CedarX: " and the line); it is called with the filter's lock held. A
  // line that holds one of `secrets` (in any letter case) is never sent.
  explicit vendorDiagnostic(std::function<void(const std::string& message)> send,
                            std::vector<std::string> secrets = {});

  // Takes a chunk of the player's output; always takes all of it.
  size_t Write(const char* data, size_t size);

 private:
  void line(std::string_view raw);  // called with mu held

  std::mutex mu;
  std::function<void(const std::string&)> send_;  // set once
  std::vector<std::string> secrets_;              // set once, lower-cased, none empty
  std::string pending;  // guarded by mu: output not yet ended by "\n"
  size_t lines = 0;     // guarded by mu: diagnostics sent so far
};

// `s` lower-cased as far as matching plain ASCII words is concerned: ASCII letters and the two other
// characters whose lower-case form is an ASCII letter (U+0130 to "i", U+212A to "k") are mapped; every
// other character is kept as it is.
std::string lowerForMatching(std::string_view s);

}  // namespace mvw
