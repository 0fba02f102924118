/*
 * Reduces titles, artist names and channel names to a plain comparable form and answers questions
 * about them by whole-word search. Nearly all comparisons go through `folded`, which gives
 * lower-case words with one space between them; padding that text with a space at each end turns a
 * substring search into a word search. On top of this sit the channel ownership, song name and
 * artist credit rules, which cut labels and guest credits away before comparing. The word tables
 * at the end feed these rules and the checks in official_match. Patterns and tables are built on
 * first use and only read afterwards.
 */
#include "lookup/official_text.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>

#include "utf8.h"

namespace mvw {
namespace {

// Each string begins with the letter all of its characters fold to.
const char* const kFoldStrings[] = {
    "aàáạảãâầấậẩẫăằắặẳẵ", "eèéẹẻẽêềếệểễ", "iìíịỉĩ", "oòóọỏõôồốộổỗơờớợởỡ", "uùúụủũưừứựửữ", "yỳýỵỷỹ", "dđ",
};

// The patterns are compiled once and shared, since compiling costs far more than a match.
struct Patterns {
  // A guest credit runs from its keyword to the next closing bracket or the end of the text. "Song
  // (feat. B) Live" keeps "Live", but "Song ft. B - Live" loses everything after "Song".
  RE2 feat{R"((?i)\s*[\(\[]?\b(?:feat\.?|ft\.?|featuring)\s+[^\)\]]+[\)\]]?)"};
  // Edition notes are taken out only inside brackets, as in "(2011 Remaster)"; the same words
  // without brackets stay.
  RE2 remaster{
      R"((?i)\s*[\(\[](?:(?:\d{4}\s+)?remaster(?:ed)?(?:\s+\d{4})?|explicit|clean|album version|single version)[\)\]])"};
  // The words and the "x" need white space on both sides, so "Max" stays whole, while the
  // punctuation marks split anywhere.
  RE2 artistSeparator{R"((?i)\s+(?:feat\.?|ft\.?|featuring|x)\s+|[,&;])"};
  std::map<char32_t, char> folds;

  // Decodes each string and maps its characters, the base letter included, to that base. Only
  // lower-case forms are listed, so a lookup has to come after lower-casing.
  Patterns() {
    for (const char* s : kFoldStrings) {
      std::string_view rest(s);
      const char base = s[0];
      while (!rest.empty()) {
        size_t n = 0;
        char32_t cp = vel::decode_utf8(rest, n);
        folds.emplace(cp, base);
        rest.remove_prefix(n);
      }
    }
  }
};

// A local static is initialised once even when several lookup threads arrive together, and a const
// RE2 may be used by all of them.
const Patterns& patterns() {
  static const Patterns kPatterns;
  return kPatterns;
}

std::string replaceAll(std::string_view text, const RE2& re, const char* with) {
  std::string s(text);
  RE2::GlobalReplace(&s, re, with);
  return s;
}

// Returns the text between matches, empty pieces included, so the result has at least one element
// even for empty text. primaryArtist relies on that when it takes the front.
std::vector<std::string> splitAt(std::string_view text, const RE2& re) {
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t start = static_cast<size_t>(match.data() - text.data());
    out.emplace_back(text.substr(pos, start - pos));
    pos = start + match.size();
    if (match.empty()) ++pos;  // never happens with our patterns; guards against a loop
  }
  out.emplace_back(pos <= text.size() ? text.substr(pos) : std::string_view());
  return out;
}

// Each round moves on by the byte count the decoder reports, so the loop ends only if that count
// is at least one for text that is not empty.
std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    size_t n = 0;
    out.push_back(vel::decode_utf8(s, n));
    s.remove_prefix(n);
  }
  return out;
}

// `s` cut at every run of the characters in `cuts`; empty pieces are dropped.
std::vector<std::string> cutAtRuns(std::string_view s, std::u32string_view cuts) {
  std::vector<std::string> out;
  std::string piece;
  while (!s.empty()) {
    size_t n = 0;
    char32_t cp = vel::decode_utf8(s, n);
    // Cutting by code point keeps multi-byte marks such as 【 whole; a bytewise search could hit
    // part of another character.
    if (cuts.find(cp) != std::u32string_view::npos) {
      if (!piece.empty()) out.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

// `s` split at every occurrence of `sep` (empty pieces kept).
std::vector<std::string> splitOn(std::string_view s, std::string_view sep) {
  // `sep` must not be empty: `start` would never move forward and the loop would not end.
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

// Builds a new string and goes on after each match, so inserted text is not searched again and the
// cost stays linear. `from` must not be empty.
std::string replaceAllText(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(from, start);
    if (at == std::string::npos) break;
    out.append(s, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  out.append(s, start, std::string::npos);
  return out;
}

// The first occurrence of `from` (not empty) replaced by `to`.
std::string replaceFirst(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Lets "ArtistA" and "Artist A" compare equal, as channel names often run words together.
std::string withoutSpaces(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch != ' ') out.push_back(ch);
  }
  return out;
}

// Removes each ending once, in order, each tried on what the previous left.
std::string stripEndings(std::string s, std::initializer_list<std::string_view> endings) {
  // The endings passed in begin with a space, so they come off only as whole words and a name that
  // is just "official" stays.
  for (std::string_view e : endings) {
    if (s.ends_with(e)) s.resize(s.size() - e.size());
  }
  // This one has no leading space because it is usually joined to the name: "artistavevo" becomes
  // "artista", which equals "artist a" without spaces.
  if (s.ends_with("vevo")) s.resize(s.size() - 4);
  return std::string(vel::trim_unicode_whitespace(s));
}

// `s` without ASCII white space at either end. `folded` text holds no other white space, and no
// space next to another.
std::string_view trimSpaceView(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

bool hasNonASCII(std::string_view s) {
  // The cast matters where char is signed, since bytes from 0x80 up would be negative there.
  return std::any_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
}

// Unlike `folded`, this keeps punctuation, spacing and accents, for searches that need the text
// otherwise intact.
std::string lowerCase(std::string_view s) {
  std::string out;
  for (char32_t cp : codePoints(s)) {
    vel::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

// "Đêm (Live)" becomes "dem live". Text with no letter or digit gives an empty string, which
// callers have to treat as no name.
std::string folded(std::string_view text) {
  const auto& folds = patterns().folds;
  std::string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte < 0x80) {
      // ASCII, the common case, without the tables: letters in lower case and digits are kept,
      // everything else separates words.
      text.remove_prefix(1);
      char ch = static_cast<char>(byte);
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))) {
        // A separator is only remembered here and written before the next kept character. This
        // joins runs into one space and leaves none at the start or end.
        pendingSpace = !out.empty();
        continue;
      }
      if (pendingSpace) out.push_back(' ');
      pendingSpace = false;
      out.push_back(ch);
      continue;
    }
    size_t n = 0;
    char32_t cp = vel::decode_utf8(text, n);
    text.remove_prefix(n);
    cp = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
    if (auto it = folds.find(cp); it != folds.end()) cp = static_cast<char32_t>(it->second);
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    // Combining marks vanish without splitting the word, so "e" followed by a combining accent
    // folds to "e".
    if (cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME) continue;
    const bool keep = cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
                      cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_ND;
    if (!keep) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    vel::append_utf8(out, cp);
  }
  return out;
}

// "Artist A x Artist B" gives "Artist A". A leading separator, as in " , B", gives an empty name,
// which strictOfficialMV refuses.
std::string primaryArtist(const std::string& artist) {
  const std::vector<std::string> parts = splitAt(artist, patterns().artistSeparator);
  return std::string(vel::trim_unicode_whitespace(parts.front()));
}

std::string songTitle(const std::string& title) {
  // A space replaces the credit so that the words around it do not join. Other brackets such as
  // "(Live)" survive and remain part of the song's name.
  std::string s = replaceAll(title, patterns().feat, " ");
  s = replaceAll(s, patterns().remaster, " ");
  return std::string(vel::trim_unicode_whitespace(s));
}

std::string withoutFeat(std::string_view text) { return replaceAll(text, patterns().feat, " "); }

std::vector<std::string> splitArtists(std::string_view text) { return splitAt(text, patterns().artistSeparator); }

// The outer spaces let the first and last word be found like any other.
std::string foldedWords(std::string_view text) { return " " + folded(text) + " "; }

// Expects padded text and a phrase that is already folded: "live" is found in " song live " but
// not in " alive ". An empty phrase would match the padding of an empty text, so callers such as
// exactPhrase rule it out first.
bool phraseIn(std::string_view padded, std::string_view words) {
  return padded.find(" " + std::string(words) + " ") != std::string_view::npos;
}

bool phrase(std::string_view text, std::string_view words) { return phraseIn(foldedWords(text), words); }

bool exactPhrase(std::string_view words, std::string_view text) {
  const std::string w = folded(words);
  return !w.empty() && phrase(text, w);
}

bool hasContentDescriptor(std::string_view text, const WordList& list) {
  const std::string words = " " + folded(text) + " ";  // folded once for the whole list
  for (std::string_view entry : list) {
    const std::string f = folded(entry);
    if (f.empty()) continue;
    if (words.find(" " + f + " ") != std::string::npos) return true;
    // Chinese, Japanese and Korean words are often written without spaces, so such an entry also
    // counts inside a longer run: 现场 is found in 夜曲现场版. This searches the text as passed in, not
    // its folded copy.
    if (hasNonASCII(entry) && text.find(f) != std::string_view::npos) return true;
  }
  return false;
}

// Used for both the artist credit and the channel name, so that "Artist A" and "Artist A Official
// Channel" meet in the same form.
std::string ownerName(std::string_view name) {
  return stripEndings(folded(name),
                      {" official youtube channel", " official channel", " youtube channel", " official", " channel"});
}

bool artistChannel(const video& v, const command& c) {
  const std::string artist = folded(primaryArtist(c.Artist));
  if (artist.empty()) return false;
  // " topic" is removed too, so a topic channel counts as the artist's here; strictOfficialMV
  // refuses it in a later check.
  const std::string channel = stripEndings(folded(v.Channel), {" official channel", " official", " channel", " topic"});
  return withoutSpaces(artist) == withoutSpaces(channel);
}

// Tries the name rules from plain to special and accepts at the first hit. Verification is not
// looked at, so callers that need it must check it themselves.
bool automaticArtistOwner(const video& v, const command& c) {
  if (artistChannel(v, c)) return true;
  // Compares the whole credit, not just its first artist, so a duo credited as "A & B" owns a
  // channel called "A & B".
  const std::string credit = withoutSpaces(ownerName(c.Artist));
  if (!credit.empty() && credit == withoutSpaces(ownerName(v.Channel))) return true;
  const std::string primary = folded(primaryArtist(c.Artist));
  const auto& aliases = artistAliases();
  if (auto it = aliases.find(v.ChannelID); it != aliases.end()) {
    // Both names must be in the list of this channel id: the alias table links spellings of one
    // artist and does not accept the id by itself.
    if (contains(it->second, primary) && contains(it->second, ownerName(v.Channel))) return true;
  }
  // With the badge one piece of the name is enough, as in "Artist A | Music". Without it, such a
  // name proves nothing under this rule.
  if (v.ArtistBadge && !primary.empty()) {
    for (const std::string& piece : cutAtRuns(v.Channel, U"|/()[]【】")) {
      if (folded(piece) == primary) return true;
    }
  }
  return false;
}

namespace {

// `officialVideo` of a title given as `foldedWords`.
bool officialVideoIn(std::string_view title) {
  for (std::string_view w : {"official video", "official music video", "official mv", "mv official", "mv chinh thuc"}) {
    if (phraseIn(title, w)) return true;
  }
  return false;
}

}  // namespace

bool officialVideo(const video& v) { return officialVideoIn(foldedWords(v.Title)); }

// Wider than officialVideo, which earns the ranking bonus: "Artist A - Song (MV)" passes here but
// gets no bonus.
bool mainMVLabel(const video& v) {
  const std::string title = foldedWords(v.Title);  // folded once for every label
  if (officialVideoIn(title)) return true;
  // "m v" is how "M/V" looks after folding, since the slash separates words.
  for (std::string_view w : {"music video", "mv", "m v"}) {
    if (phraseIn(title, w)) return true;
  }
  // These labels may be joined to the song name, where a whole-word search would miss them, so
  // they are sought as substrings of the title.
  return lowerCase(v.Title).find("官方mv") != std::string::npos ||
         v.Title.find("뮤직비디오") != std::string::npos;
}

// After each cut the list is tried again from its start: "artist a song official video 4k" loses
// "4k", then "official video", and ends as "artist a song". Labels in the middle stay, and text
// that is nothing but labels gives an empty string.
std::string trimPublicationLabels(std::string_view text) {
  // The labels are cut off a view of the folded text, so a title made of many labels costs time in
  // proportion to its length, not to its length times the number of labels removed.
  const std::string all = folded(text);
  std::string_view t = all;
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string_view label : publicationLabels()) {
      if (t == label) return "";
      // The size test keeps the index in range, and the space test keeps "hd" from being cut off
      // "hdmi".
      if (t.size() > label.size() && t.starts_with(label) && t[label.size()] == ' ') {
        t = trimSpaceView(t.substr(label.size()));
        changed = true;
        break;
      }
      if (t.size() > label.size() && t.ends_with(label) && t[t.size() - label.size() - 1] == ' ') {
        t = trimSpaceView(t.substr(0, t.size() - label.size()));
        changed = true;
        break;
      }
    }
  }
  return std::string(t);
}

// Accepts equal names, or a non-ASCII name followed by a short addition in Latin letters, as in
// "夜曲 Nocturne" for 夜曲. An empty song name matches nothing.
bool samePublicationSong(std::string_view song, std::string_view piece) {
  const std::string s = folded(song);
  const std::string t = trimPublicationLabels(piece);
  if (!s.empty() && s == t) return true;
  // ASCII names must be equal, otherwise "Song" would accept "song two". A single character is too
  // little to accept with words after it.
  if (!hasNonASCII(s) || codePoints(s).size() <= 1) return false;
  if (!t.starts_with(s + " ")) return false;
  const std::string rest(vel::trim_unicode_whitespace(std::string_view(t).substr(s.size())));
  if (rest.empty()) return false;
  size_t words = 0;
  bool inWord = false;
  for (char ch : rest) {
    if (ch == ' ') {
      inWord = false;
      continue;
    }
    // A digit or a further non-ASCII character in the addition refuses it, since `rest` may hold
    // only the letters a to z and spaces.
    if (ch < 'a' || ch > 'z') return false;
    if (!inWord) ++words;
    inWord = true;
  }
  return words <= 12;
}

// Tries ever smaller parts of the title until one is the song: the whole title without artist and
// labels, then pieces at strong marks, at spaced dashes and in single quotes.
bool publicationSongMatch(const video& v, const command& c) {
  const std::string song = songTitle(c.Title);
  const std::string& title = v.Title;

  std::string t = trimPublicationLabels(withoutFeat(title));
  // The full credit is tried before the first artist, so "A & B" comes off whole instead of
  // leaving "b" behind. Each name is removed at most once from either end.
  for (const std::string& name : {folded(c.Artist), folded(primaryArtist(c.Artist))}) {
    if (name.empty()) continue;
    if (t.starts_with(name + " ")) t = t.substr(name.size() + 1);
    t = std::string(vel::trim_unicode_whitespace(t));
    if (t.ends_with(" " + name)) t.resize(t.size() - name.size() - 1);
    t = std::string(vel::trim_unicode_whitespace(t));
  }
  if (samePublicationSong(song, t)) return true;

  for (const std::string& piece : cutAtRuns(title, U"|\u2013\u2014:\u3010\u3011\u300c\u300d\u300e\u300f\u201c\u201d\"\u2018\u2019")) {
    if (samePublicationSong(song, withoutFeat(piece))) return true;
  }
  // The dash needs its spaces, so a hyphenated word stays whole. Credits are removed after the
  // split: "Artist A ft. B - Song" would otherwise lose its song, while here "Song" is a piece of
  // its own.
  for (const std::string& piece : splitOn(replaceAllText(title, " - ", " | "), " | ")) {
    if (samePublicationSong(song, withoutFeat(piece))) return true;
  }
  const auto quoted = splitOn(title, "'");
  // After splitting at the quote mark, odd positions hold the quoted text: "Artist 'Song' MV"
  // gives "Artist ", "Song" and " MV".
  for (size_t i = 1; i < quoted.size(); i += 2) {
    if (samePublicationSong(song, quoted[i])) return true;
  }
  return false;
}

// Removes the song and the labels from the title and looks for the first artist among the names
// left over. "Song - Artist A & Artist B (Official MV)" leaves "artist a x artist b", whose first
// part matches.
bool publisherArtistCredit(const video& v, const command& c) {
  std::string title = v.Title;
  // Folding would turn these marks into plain spaces and lose the border between names; " x "
  // survives it and is split again below.
  for (std::string_view sep : {"&", ",", ";", "+"}) title = replaceAllText(title, sep, " x ");
  const std::string t = trimPublicationLabels(title);
  const std::string s = folded(songTitle(c.Title));
  const std::string rest(vel::trim_unicode_whitespace(replaceFirst(" " + t + " ", " " + s + " ", " ")));
  // Taking out the song can leave a label at the edge of the rest, so the labels are trimmed a
  // second time.
  const std::string credit = trimPublicationLabels(rest);
  const std::string a = folded(primaryArtist(c.Artist));
  if (a.empty()) return false;
  const bool asciiArtist = !hasNonASCII(a);
  for (const std::string& piece : splitArtists(credit)) {
    const std::string g = trimPublicationLabels(piece);
    if (g == a) return true;
    // For an ASCII artist, other scripts in the piece are dropped, so "artist a 荷花" still matches
    // "artist a".
    if (asciiArtist) {
      std::string ascii;
      bool run = false;
      for (char ch : g) {
        if (static_cast<unsigned char>(ch) >= 0x80) {
          if (!run) ascii.push_back(' ');
          run = true;
        } else {
          ascii.push_back(ch);
          run = false;
        }
      }
      if (vel::trim_unicode_whitespace(ascii) == a) return true;
    }
  }
  return false;
}

// The names are compared with a folded channel name, so they must be stored folded: lower case, no
// accents, no punctuation.
const std::map<std::string, std::string>& labelChannels() {
  static const std::map<std::string, std::string> kTable = {
      {"UCnorthwindRecords0000A1", "northwind records"},
      {"UCblueHarborMusic00000B2", "blue harbor music"},
      {"UClanternSound000000000C", "lantern sound"},
      {"UCmeridianEntertain00D4x", "meridian ent"},
  };
  return kTable;
}

// The lists are searched for exact folded text, so an entry written as "Hoa Sen" would not be
// found.
const std::map<std::string, std::vector<std::string>>& artistAliases() {
  static const std::map<std::string, std::vector<std::string>> kTable = {
      {"UChoaSenOfficial000000E5", {"hoa sen", "荷花"}},
      {"UCminhKhoaArtist00000F6x", {"minh khoa", "minh", "明科", "민코아"}},
  };
  return kTable;
}

// Entries are compared without further folding and must be in folded form. Where several fit, the
// earlier one is cut first.
const WordList& publicationLabels() {
  static const WordList kWords = {"official music video", "official video remastered", "official remastered video",
                                "official musicvideo", "official m v", "official mv", "mv official", "official video",
                                "music video", "musicvideo", "mv chinh thuc", "official", "m v", "mv", "remastered",
                                "remaster", "4k", "8k", "1080p", "720p", "60fps", "hd", "hq"};
  return kWords;
}

// Searched as whole words in the channel name, where they outweigh ownership: a channel that
// passed as the artist's is still refused.
const WordList& channelDescriptors() {
  static const WordList kWords = {"fan",   "fans",    "fanmade", "fan made", "reupload", "reup", "auto generated",
                                "autogenerated", "karaoke", "lyrics", "lyric", "mix", "remix"};
  return kWords;
}

// Searched in the full video title, so these words refuse a video even when the song's own name
// contains them.
const WordList& titleDescriptors() {
  static const WordList kWords = {
      "lyric",     "lyrics",      "lyric video", "lyrics video", "official lyric", "official lyrics",
      "official audio", "visualizer", "visualiser", "fanmade", "fan made", "fan mv", "karaoke", "instrumental",
      "slowed",    "sped up",     "nightcore",   "mashup",       "medley",         "playlist",
      "full album", "making film", "making of",  "behind the scenes", "behind the scene", "reaction", "tutorial",
      "teaser",    "trailer",     "shorts",      "snippet",      "fancam",         "tiktok",
      "lofi",      "lo fi",       "歌词",        "歌詞",         "가사"};
  return kWords;
}

// Searched after the song and artist names are taken out, so a word such as "live" or "cover" does
// no harm when it belongs to the song's name.
const WordList& extraDescriptors() {
  static const WordList kWords = {
      "lyrics", "lyric", "audio", "visualizer", "visualiser", "fan", "fans", "fanmade", "fan made", "fancam", "mix",
      "remix", "rmx", "cover", "karaoke", "instrumental", "beat", "slowed", "sped", "speed up", "nightcore", "8d",
      "mashup", "medley", "playlist", "full album", "reaction", "tutorial", "live", "concert", "performance",
      "choreography", "dance practice", "practice", "dance video", "cute video", "b side", "bside", "alternate",
      "alternative", "vertical video", "vertical version", "teaser", "trailer", "shorts", "snippet", "tiktok",
      "lofi", "lo fi", "vietsub", "engsub", "subtitles", "amv", "ai", "remake", "reupload", "reup", "edited",
      "nhac che", "khong loi", "lien khuc", "nonstop", "翻唱", "伴奏", "歌词", "歌詞", "中字", "现场", "現場",
      "演唱会", "演唱會", "混音", "飯製", "饭制", "가사", "라이브", "커버"};
  return kWords;
}

// Words in one group stand for the same kind of version, so "live" in the song agrees with
// "concert" in the video. They are folded when compared, and found only as whole words.
const std::vector<WordList>& variantGroups() {
  static const std::vector<WordList> kGroups = {
      {"live", "concert", "truc tiep", "现场", "現場", "演唱会", "演唱會", "라이브"},
      {"cover", "hat lai", "翻唱", "커버"},
      {"remix", "rmx"},
      {"karaoke", "instrumental", "beat", "nhac khong loi", "伴奏", "纯音乐", "純音樂"},
      {"acoustic", "unplugged"},
      {"sped up", "speed up", "slowed", "nightcore", "8d"},
      {"reaction", "tutorial", "huong dan"},
      {"mashup", "medley", "lien khuc", "nonstop", "full album", "playlist"},
  };
  return kGroups;
}

// Each language is a group of its own: "Japanese Ver." agrees with "Japanese version" but not with
// "Korean version" or a title that names no language.
const std::vector<WordList>& languageGroups() {
  static const std::vector<WordList> kGroups = {
      {"japanese ver", "japanese version"},
      {"english ver", "english version"},
      {"korean ver", "korean version"},
      {"chinese ver", "chinese version"},
  };
  return kGroups;
}

}  // namespace mvw
