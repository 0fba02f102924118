#include "catalog/idna.h"

#include <unicode/uidna.h>

#include <climits>
#include <cstdint>

namespace vel::soundcloud {
namespace {

// Errors that belong to CheckHyphens and VerifyDnsLength, which the URL Standard turns off: ICU always
// reports them, so they are ignored here. Everything else ICU reports refuses the name.
constexpr uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The process's one processor, opened on first use (a function-local static: thread-safe), never
// closed. Null when ICU cannot open it, which refuses every name that reaches it.
const UIDNA* processor() {
  static const UIDNA* const kProcessor = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return kProcessor;
}

}  // namespace

std::optional<std::string> idna_to_ascii(std::string_view domain) {
  const UIDNA* idna = processor();
  if (idna == nullptr || domain.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  const auto length = static_cast<int32_t>(domain.size());
  // Most names come out no longer than they went in, plus "xn--" and a few Punycode digits per
  // label; a longer result is written again into a buffer of the size ICU asked for.
  std::string out(domain.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t written = uidna_nameToASCII_UTF8(
        idna, domain.data(), length, out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && written > 0) {
      out.assign(static_cast<size_t>(written), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0 || written < 0)
      return std::nullopt;
    out.resize(static_cast<size_t>(written));
    return out;
  }
  return std::nullopt;
}

}  // namespace vel::soundcloud
