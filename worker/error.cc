/*
 * Builds errors that carry a text, an optional lookup code and a cause, then turns them into the
 * code and the message to report. An explicit code wins over the cause, and an error with neither
 * is reported as stream_unavailable.
 */
#include "error.h"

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
  // Copying the inner error keeps its code and cause, so lookupErrorCode answers the same after
  // wrapping.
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
  if (!err.lookupCode().empty()) return err.lookupCode();
  if (err.cause() == Error::Cause::deadline) return "timeout";
  if (err.cause() == Error::Cause::cancelled) return "cancelled";
  return "stream_unavailable";
}

std::string safeError(const Error& err) {
  if (!err) return "";
  if (err.cause() == Error::Cause::deadline) return "Network request timed out";
  const std::string& text = err.text();
  // Searched before the cut below, so an address beyond the size limit still replaces the whole
  // text.
  if (text.find("https://") != std::string::npos || text.find("http://") != std::string::npos) {
    return "Network stream failed; retry or choose another video";
  }
  if (text.size() > kMaxErrorBytes) return text.substr(0, kMaxErrorBytes);
  return text;
}

}  // namespace mvw
