// Deciding whether a search entry is the verified official music video of the song the host plays,
// ranking the accepted entries, letting the music catalog vouch for entries, and confirming the video
// that was actually resolved against the entry it came from (so that a redirect or a changed video is
// never played as official).
//
// All functions are pure. Their inputs come from outside: a title may be long, so the text rules are
// linear in it, and the steps over whole lists can be told to stop when their lookup is over.
#pragma once

#include <functional>
#include <vector>

#include "lookup/search.h"
#include "protocol/command.h"
#include "resolve/choice.h"

namespace mvw {

// The entry is accepted as the song's official video.
bool strictOfficialMV(const video& v, const command& c);
// The entry's length fits the song's (wider for a catalog-vouched entry; 30 s to 20 min without one).
bool officialDurationMatch(const video& v, const command& c);
// The ranking score: 6 for the artist's own channel, else 5; +0.2 for an official-video label; minus
// the length difference in seconds / 10000 when the song length is known.
double officialScore(const video& v, const command& c);
// Tells a long pure step that its lookup is over (its deadline passed or it was cancelled).
using Expired = std::function<bool()>;

// The accepted entries, best first; equal scores keep their list order. Each entry is scored once.
// When `expired` says so between two entries, the entries judged so far are all there is.
std::vector<video> officialCandidates(const std::vector<video>& list, const command& c,
                                      const Expired& expired = nullptr);
// The search entries without repeated ids, each marked `CatalogMV` exactly when a catalog entry
// confirms it. When `expired` says so between two catalog entries, the rest confirm nothing.
std::vector<video> corroborateCatalog(const std::vector<video>& search, const std::vector<video>& catalog,
                                      const command& c, const Expired& expired = nullptr);
// The resolved choice `p` of candidate `v` with `Official` set, or false when it is not the same
// official video.
bool confirmOfficialMV(const video& v, const command& c, const choice& p, choice& out);

}  // namespace mvw
