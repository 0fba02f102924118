// Errors of the worker and the texts the host sees for them.
//
// An `Error` is a plain value: its text, plus what it is or wraps that decides the event code. A
// `lookupError` carries its own code; an error caused by an ended context (deadline expiry or
// cancellation) remembers that cause through any wrapping, so the code and the safe message can tell a
// timed-out request from any other failure.
#pragma once

#include <string>
#include <string_view>

#include "context.h"

namespace mvw {

class Error {
 public:
  enum class Cause { none, deadline, cancelled };

  // No error.
  Error() = default;
  // A plain failure with its text.
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  // A `lookupError`: an error value with its own event code.
  static Error lookup(std::string code, std::string message);
  // The error of an ended context ("context deadline exceeded" or "context canceled").
  static Error fromContext(vel::Context::End end);
  // `inner` with `prefix` and ": " before its text; it still is what `inner` is.
  static Error wrap(std::string_view prefix, const Error& inner);
  // A plain text that is known to be caused by an ended context (for example a transfer that a
  // deadline cut short, with the transfer's own text).
  static Error causedBy(std::string text, Cause cause);

  explicit operator bool() const { return set_; }
  const std::string& text() const { return text_; }
  // The code of the `lookupError` this error is or wraps; empty when none.
  const std::string& lookupCode() const { return lookupCode_; }
  Cause cause() const { return cause_; }

 private:
  std::string text_;
  std::string lookupCode_;
  Cause cause_ = Cause::none;
  bool set_ = false;
};

// The event code: the `lookupError` code found in the error or what it wraps; else "timeout" for a
// deadline expiry; else "cancelled" for a cancellation; else "stream_unavailable".
std::string lookupErrorCode(const Error& err);

// The event message: empty for no error; "Network request timed out" for a deadline expiry; else the
// error's text, replaced by a fixed text when it holds a link (`holdsLink`), and otherwise cut to 240
// bytes.
std::string safeError(const Error& err);

// True when `text` holds a link of any scheme: "://" right after a run of scheme characters (letters,
// digits, "+", "-", ".") with a letter in it, in any letter case ("https://", "FTP://", "file://").
bool holdsLink(std::string_view text);

inline constexpr size_t kMaxErrorBytes = 240;

}  // namespace mvw
