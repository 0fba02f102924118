/*
 * Builds error values and reduces them to the code and message the host sees. The factories keep a
 * lookup code or a cause beside the text, and the two readers decide by those fields before they
 * look at the text.
 */
#include "protocol/error.h"

namespace mvw {

Error Error::lookup(std::string code, std::string message) {
  Error e(std::move(message));
  e.lookupCode_ = std::move(code);
  return e;
}

Error Error::fromContext(vel::Context::End end) {
  Error e(vel::context_end_text(end));
  if (end == vel::Context::End::deadline) e.cause_ = Cause::deadline;
  if (end == vel::Context::End::cancelled) e.cause_ = Cause::cancelled;
  return e;
}

Error Error::wrap(std::string_view prefix, const Error& inner) {
  // Copying first keeps the code and cause, so a deadline wrapped as "read body" still gives
  // "timeout".
  Error e = inner;
  e.text_ = std::string(prefix) + ": " + inner.text_;
  e.set_ = true;
  return e;
}

Error Error::causedBy(std::string text, Cause cause) {
  Error e(std::move(text));
  e.cause_ = cause;
  return e;
}

std::string lookupErrorCode(const Error& err) {
  // Checked before the cause, so an explicit code wins over a deadline or cancellation.
  if (!err.lookupCode().empty()) return err.lookupCode();
  if (err.cause() == Error::Cause::deadline) return "timeout";
  if (err.cause() == Error::Cause::cancelled) return "cancelled";
  return "stream_unavailable";
}

bool holdsLink(std::string_view text) {
  auto schemeChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 1)) {
    // The scheme begins at a letter somewhere in the run of scheme characters before "://".
    for (size_t i = at; i > 0 && schemeChar(text[i - 1]); --i) {
      const char c = text[i - 1];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    }
  }
  return false;
}

std::string safeError(const Error& err) {
  if (!err) return "";
  if (err.cause() == Error::Cause::deadline) return "Network request timed out";
  const std::string& text = err.text();
  // Searches the full text before the cut, so a link beyond byte 240 still replaces the message.
  if (holdsLink(text)) return "Network stream failed; retry or choose another video";
  if (text.size() > kMaxErrorBytes) return text.substr(0, kMaxErrorBytes);
  return text;
}

}  // namespace mvw
