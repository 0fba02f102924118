/*
 * Collects raw output chunks, cuts them at line ends and hands a few lines on through a callback.
 * Bytes gather in one buffer under the lock; a complete line is trimmed, measured, lower-cased for
 * matching and tested, while the text sent keeps its own case. Refusal is tested before the wanted
 * words, so a line that matches both is dropped.
 */
#include "session/diagnostic.h"

#include <array>
#include <string_view>

#include "protocol/error.h"
#include "utf8.h"

namespace mvw {
namespace {

// Both lists are searched as substrings of lower-cased text, so an entry with a capital letter
// would never match.
constexpr std::array<std::string_view, 7> kRefused = {"http://", "https://", "token", "cookie",
                                                      "authorization", "bearer", "signature"};
constexpr std::array<std::string_view, 6> kWanted = {"error", "failed", "cannot", "not found",
                                                     "undefined symbol", "preload"};

template <size_t N>
bool containsAny(const std::string& lower, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string lowerForMatching(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    size_t size = 1;
    const char32_t cp = vel::decode_utf8(s.substr(i), size);
    if (cp == 0x130) {
      out += 'i';
    } else if (cp == 0x212A) {
      out += 'k';
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

vendorDiagnostic::vendorDiagnostic(std::function<void(const std::string& message)> send,
                                   std::vector<std::string> secrets)
    : send_(std::move(send)) {
  for (const std::string& secret : secrets) {
    // An empty secret would be found in every line and silence the filter.
    if (!secret.empty()) secrets_.push_back(lowerForMatching(secret));
  }
}

size_t vendorDiagnostic::Write(const char* data, size_t size) {
  std::lock_guard<std::mutex> lock(mu);
  if (lines >= kDiagnosticLines) return size;
  pending.append(data, size);
  if (pending.size() > kDiagnosticPending) {
    // A flood without line ends: drop all of it; the rest of a cut line later counts as a line.
    pending.clear();
    return size;
  }
  size_t start = 0;
  size_t nl;
  while ((nl = pending.find('\n', start)) != std::string::npos) {
    // The view points into `pending`, so the erase waits until the loop is done.
    line(std::string_view(pending).substr(start, nl - start));
    start = nl + 1;
  }
  pending.erase(0, start);
  return size;
}

void vendorDiagnostic::line(std::string_view raw) {
  const std::string text(vel::trim_unicode_whitespace(raw));
  if (text.size() > kDiagnosticLineBytes) return;
  const std::string lower = lowerForMatching(text);
  if (containsAny(lower, kRefused) || holdsLink(lower)) return;
  for (const std::string& secret : secrets_) {
    if (lower.find(secret) != std::string::npos) return;
  }
  // The count is tested again because one chunk can hold several lines: with 11 sent and three
  // wanted lines in the chunk, one goes out.
  if (!containsAny(lower, kWanted) || lines >= kDiagnosticLines) return;
  send_("CedarX: " + text);
  ++lines;
}

}  // namespace mvw
