// The UTS #46 step of the URL parser's host parser: a domain name that is not all ASCII becomes its
// ASCII form (mapping, normalisation, validity checks, Punycode) or is refused.
//
// ICU does the work: its UTS #46 processor takes exactly the settings the URL Standard asks for
// (non-transitional processing, the bidi and joiner checks, no STD3 rules). libidn2 was weighed and
// left: it adds IDNA2008's own rules on top of the mapping (no symbols such as U+2603, no hyphens in
// the third and fourth place or at a label's ends, 63-byte labels, 253-byte names), which the standard
// does not have. The hyphen and length checks ICU makes are turned off here for the same reason.
//
// ICU is linked from its static archive with a cut-down data package (cmake/icu_uts46.cmake): the
// device carries no ICU of its own.
//
// Thread-safe: the processor is opened once, on first use, and is read-only afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vel::soundcloud {

// UTS #46 ToASCII of `domain` (UTF-8) with CheckHyphens false, CheckBidi true, CheckJoiners true,
// UseSTD3ASCIIRules false, non-transitional processing and VerifyDnsLength false. nullopt when the
// processing records an error (a disallowed code point, bad Punycode, a bidi or joiner rule broken,
// text that is not UTF-8) or when the processor cannot be opened.
std::optional<std::string> idna_to_ascii(std::string_view domain);

}  // namespace vel::soundcloud
