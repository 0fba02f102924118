// The text rules under the official-video tests: folding text into a comparable form, the primary
// artist and bare song title of the host's metadata, word-bounded phrase tests, channel-name and
// publication-label stripping, the same-song and artist-credit tests, the built-in channel tables and
// the word lists.
//
// Everything here is pure. The patterns and tables are built once (on first use, thread-safe) and only
// read afterwards, so every function may run on several tasks at once. Titles come from outside and
// may be long: every rule takes time in proportion to the length of its input.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/search.h"
#include "protocol/command.h"

namespace mvw {

using WordList = std::vector<std::string_view>;

// Unicode simple lower case of every character.
std::string lowerCase(std::string_view s);
// Lower case, Vietnamese letters without their marks, other marks dropped, everything but letters and
// decimal digits turned into single spaces, no space at either end.
std::string folded(std::string_view text);

// The first artist of a credit ("A feat. B", "A, B & C", "A x B" all give "A").
std::string primaryArtist(const std::string& artist);
// The title without featuring credits and bracketed remaster/explicit/version tags.
std::string songTitle(const std::string& title);
// Every match of the featuring pattern replaced by one space.
std::string withoutFeat(std::string_view text);
// `text` cut at every match of the artist separator pattern.
std::vector<std::string> splitArtists(std::string_view text);

// " " + folded(text) + " ": a text ready for whole-word tests, folded once for many.
std::string foldedWords(std::string_view text);
// `words` (already folded) as whole words of `padded` (a `foldedWords` text).
bool phraseIn(std::string_view padded, std::string_view words);
// `words` (already folded) as whole words of folded(text).
bool phrase(std::string_view text, std::string_view words);
// folded(words), not empty, as whole words of folded(text).
bool exactPhrase(std::string_view words, std::string_view text);
// Some entry of `list` occurs in `text`: as whole words, or, for an entry with non-ASCII characters,
// anywhere in the text as it is.
bool hasContentDescriptor(std::string_view text, const WordList& list);

// A channel's name folded, without "official"/"channel" endings and a trailing "vevo".
std::string ownerName(std::string_view name);
// The channel's name, without its endings, is the primary artist's.
bool artistChannel(const video& v, const command& c);
// The channel belongs to the credited artist (name rules, alias table, artist badge).
bool automaticArtistOwner(const video& v, const command& c);
// The title says official video / music video / MV in one of the known forms.
bool officialVideo(const video& v);
bool mainMVLabel(const video& v);

// folded(text) without publication labels at its ends.
std::string trimPublicationLabels(std::string_view text);
// The title piece names the song.
bool samePublicationSong(std::string_view song, std::string_view piece);
// Some reading of the video title names the song.
bool publicationSongMatch(const video& v, const command& c);
// The rest of the title, after the song, credits the primary artist.
bool publisherArtistCredit(const video& v, const command& c);

// Label channels: channel id to the label's folded name.
const std::map<std::string, std::string>& labelChannels();
// Artist channels: channel id to the artist's folded name forms.
const std::map<std::string, std::vector<std::string>>& artistAliases();

// The word lists.
const WordList& publicationLabels();
const WordList& channelDescriptors();
const WordList& titleDescriptors();
const WordList& extraDescriptors();
const std::vector<WordList>& variantGroups();
const std::vector<WordList>& languageGroups();

// True when `s` holds a byte outside ASCII.
bool hasNonASCII(std::string_view s);

}  // namespace mvw
