/*
 * Judges entries through a chain of checks that stops at the first refusal, then ranks what is
 * left. The functions work in a fixed order: corroborateCatalog marks search entries,
 * officialCandidates judges and scores them, and confirmOfficialMV repeats the judgement on
 * resolved data. Marking has to come before judging, because CatalogMV lets an entry skip the
 * label and credit checks and widens its length range. The text comparisons work on the folded
 * forms built in official_text.
 */
#include "lookup/official_match.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "lookup/official_text.h"
#include "resolve/video_source.h"
#include "utf8.h"

namespace mvw {
namespace {

bool labelChannel(const video& v) {
  const auto& labels = labelChannels();
  auto it = labels.find(v.ChannelID);
  // Both the id and the folded name must agree with the table, so a listed id under another name
  // does not count as a label.
  return it != labels.end() && folded(v.Channel) == it->second;
}

// The group is present in `words` (a `foldedWords` text) when one of its words is.
bool groupPresent(const WordList& group, std::string_view words) {
  return std::any_of(group.begin(), group.end(), [&](std::string_view w) {
    const std::string f = folded(w);
    return !f.empty() && phraseIn(words, f);
  });
}

std::string replaceFirst(std::string s, const std::string& from) {
  if (from.empty()) return s;
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), " ");
  return s;
}

}  // namespace

bool strictOfficialMV(const video& v, const command& c) {
  if (vel::trim_unicode_whitespace(primaryArtist(c.Artist)).empty()) return false;
  if (!validVideoID(v.ID) || youtubeID(v.Source) != v.ID) return false;
  if (!validChannelID(v.ChannelID) || !v.Verified) return false;
  const bool owner = automaticArtistOwner(v, c);
  const bool label = !owner && labelChannel(v);
  const bool catalog = v.CatalogMV;
  if (!owner && !label && !catalog) return false;
  const std::string channel = folded(v.Channel);
  if (channel.size() >= 6 && channel.compare(channel.size() - 6, 6, " topic") == 0) return false;
  if (hasContentDescriptor(channel, channelDescriptors())) return false;
  if (!catalog && !mainMVLabel(v)) return false;
  if (!publicationSongMatch(v, c)) return false;
  if (!owner && !catalog && !publisherArtistCredit(v, c)) return false;
  if (hasContentDescriptor(v.Title, titleDescriptors())) return false;
  // Song and artist are cut out before the descriptor search, so words of their own are not held
  // against the video: for "Song (Live)", "artist a song live official video" leaves just
  // "official video".
  std::string rest = replaceFirst(folded(v.Title), folded(songTitle(c.Title)));
  rest = replaceFirst(rest, folded(primaryArtist(c.Artist)));
  if (hasContentDescriptor(rest, extraDescriptors())) return false;
  const std::string song = foldedWords(c.Title), title = foldedWords(v.Title);  // folded once for every group
  for (const auto* groups : {&variantGroups(), &languageGroups()}) {
    for (const WordList& group : *groups) {
      // A group must be in both titles or in neither. "Artist A - Song | Acoustic (Official
      // Video)" for the plain "Song" passes the descriptor lists and is refused here.
      if (groupPresent(group, song) != groupPresent(group, title)) return false;
    }
  }
  return officialDurationMatch(v, c);
}

bool officialDurationMatch(const video& v, const command& c) {
  const int64_t d = durationSeconds(v.Duration);
  if (d < 1) return false;
  if (c.Duration < 1) return d >= 30 && d <= 1200;
  const int64_t s = c.Duration / 1000;
  const int64_t diff = d - s;  // d >= 1 and 0 <= s < 2^53: neither this nor 2 * s overflows
  // For a 200 s song a fifth is 40, capped at 30, and half is 100, so 2:50 to 5:00 fits. With a
  // catalog mark the upper margin is 400 s, so up to 10:00 fits.
  const int64_t shorter = std::min<int64_t>(s / 5, 30);
  const int64_t longer = v.CatalogMV ? std::max<int64_t>(150, std::min<int64_t>(2 * s, 600))
                                     : std::min<int64_t>(c.Duration / 2000, 150);
  return -shorter <= diff && diff <= longer;
}

double officialScore(const video& v, const command& c) {
  double score = automaticArtistOwner(v, c) ? 6 : 5;
  if (officialVideo(v)) score += 0.2;
  if (c.Duration >= 1) {
    const int64_t d = durationSeconds(v.Duration);
    const int64_t s = c.Duration / 1000;
    const double diff = static_cast<double>(d) - static_cast<double>(s);
    // The widest accepted difference, 600 s, costs 0.06, so among accepted entries length never
    // outweighs the label bonus or the artist's own channel.
    score -= std::abs(diff) / 10000;
  }
  return score;
}

std::vector<video> officialCandidates(const std::vector<video>& list, const command& c, const Expired& expired) {
  // Pointers into `list` avoid copying entries while sorting; `list` must stay unchanged until the
  // copies are made below.
  std::vector<std::pair<double, const video*>> scored;
  for (const auto& v : list) {
    if (expired && expired()) break;
    if (strictOfficialMV(v, c)) scored.emplace_back(officialScore(v, c), &v);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<video> out;
  out.reserve(scored.size());
  for (const auto& s : scored) out.push_back(*s.second);
  return out;
}

std::vector<video> corroborateCatalog(const std::vector<video>& search, const std::vector<video>& catalog,
                                      const command& c, const Expired& expired) {
  std::vector<std::string> confirmed;
  for (const auto& e : catalog) {
    if (expired && expired()) break;
    if (!e.CatalogMV || !validVideoID(e.ID) || youtubeID(e.Source) != e.ID || !validChannelID(e.ChannelID)) continue;
    video probe;
    probe.ChannelID = e.ChannelID;
    probe.Channel = e.Channel;
    // Setting the badge lets one piece of a channel name, as in "Artist A | Music", prove
    // ownership. The entry's Verified flag is not asked for.
    probe.ArtistBadge = true;
    if (!automaticArtistOwner(probe, c)) continue;
    if (!samePublicationSong(songTitle(c.Title), songTitle(e.Title))) continue;
    if (!officialDurationMatch(e, c)) continue;
    confirmed.push_back(e.ID);
  }
  std::vector<video> out;
  for (const auto& v : search) {
    if (std::any_of(out.begin(), out.end(), [&](const video& o) { return o.ID == v.ID; })) continue;
    video copy = v;
    // Written for both outcomes, so a mark the entry arrived with does not survive.
    copy.CatalogMV = std::find(confirmed.begin(), confirmed.end(), v.ID) != confirmed.end();
    out.push_back(std::move(copy));
  }
  return out;
}

bool confirmOfficialMV(const video& v, const command& c, const choice& p, choice& out) {
  if (!strictOfficialMV(v, c) || p.Live) return false;
  if (p.VideoID != v.ID || !validVideoID(v.ID)) return false;
  if (!validChannelID(p.ChannelID) || p.ChannelID != v.ChannelID) return false;
  if (vel::trim_unicode_whitespace(p.Title).empty() || vel::trim_unicode_whitespace(p.Author).empty() ||
      p.Duration < 1) {
    return false;
  }
  // Title, channel and length come from the resolved video, while Verified, the badge and the
  // catalog mark stay the entry's own. A length of 200500 ms becomes "3:20".
  video resolved = v;
  resolved.Title = p.Title;
  resolved.Channel = p.Author;
  char length[48];
  std::snprintf(length, sizeof length, "%lld:%02lld", static_cast<long long>(p.Duration / 60000),
                static_cast<long long>((p.Duration / 1000) % 60));
  resolved.Duration = length;
  if (!strictOfficialMV(resolved, c)) return false;
  out = p;
  out.Official = true;
  return true;
}

}  // namespace mvw
