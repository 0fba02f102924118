/*
 * Turns a video's JSON metadata into a selection and picks the streams to play from it. Tables
 * bind JSON keys to fields for readSelection. choose then filters a copy of the formats into
 * muxed, picture-only and sound-only lists, sorts each, and compares the best entries. Both
 * functions build their result in a local and assign the output on success, so a failure leaves
 * the caller's object as it was.
 */
#include "resolve/choose.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lookup/json_fields.h"
#include "resolve/ascii.h"
#include "resolve/remote.h"
#include "resolve/url.h"

namespace mvw {

const char kNoCompatibleStream[] =
    "No compatible H.264 <=60fps / AAC-LC 44.1kHz stream; choose another MV or MP4";

namespace {

// Original, which preferredTrack consults, has no key here, so reading JSON through this table
// does not set it.
const Binding<format> kFormatKeys[] = {
    {"protocol", [](const ojson& v, format& f) { return readString(v, f.Protocol); }},
    {"ext", [](const ojson& v, format& f) { return readString(v, f.Ext); }},
    {"format_id", [](const ojson& v, format& f) { return readString(v, f.ID); }},
    {"filesize", [](const ojson& v, format& f) { return readInt(v, f.Size); }},
    {"format_note", [](const ojson& v, format& f) { return readString(v, f.Note); }},
    {"url", [](const ojson& v, format& f) { return readString(v, f.URL); }},
    {"vcodec", [](const ojson& v, format& f) { return readString(v, f.VCodec); }},
    {"acodec", [](const ojson& v, format& f) { return readString(v, f.ACodec); }},
    {"height", [](const ojson& v, format& f) { return readInt(v, f.Height); }},
    {"fps", [](const ojson& v, format& f) { return readDouble(v, f.FPS); }},
    {"asr", [](const ojson& v, format& f) { return readInt(v, f.ASR); }},
    {"abr", [](const ojson& v, format& f) { return readDouble(v, f.ABR); }},
    {"http_headers", [](const ojson& v, format& f) { return readHeaders(v, f.Headers); }},
};

// Gives the "formats" entry of the table below a reader for its nested list.
bool readFormats(const ojson& v, std::vector<format>& out) { return readList(v, out, kFormatKeys); }

const Binding<selection> kSelectionKeys[] = {
    {"id", [](const ojson& v, selection& s) { return readString(v, s.VideoID); }},
    {"channel_id", [](const ojson& v, selection& s) { return readString(v, s.ChannelID); }},
    {"uploader", [](const ojson& v, selection& s) { return readString(v, s.Author); }},
    {"is_live", [](const ojson& v, selection& s) { return readBool(v, s.Live); }},
    {"formats", [](const ojson& v, selection& s) { return readFormats(v, s.Formats); }},
    {"url", [](const ojson& v, selection& s) { return readString(v, s.URL); }},
    {"vcodec", [](const ojson& v, selection& s) { return readString(v, s.VCodec); }},
    {"acodec", [](const ojson& v, selection& s) { return readString(v, s.ACodec); }},
    {"height", [](const ojson& v, selection& s) { return readInt(v, s.Height); }},
    {"duration", [](const ojson& v, selection& s) { return readDouble(v, s.Duration); }},
    {"title", [](const ojson& v, selection& s) { return readString(v, s.Title); }},
    {"http_headers", [](const ojson& v, selection& s) { return readHeaders(v, s.Headers); }},
};

// A rate of 0 counts as unstated and is accepted; the sound sort ranks it below a stated 44100.
bool soundRateOK(int64_t asr) { return asr == 0 || asr == 44100; }

// Searches the lowercased note for a substring, so "English ORIGINAL" counts as preferred.
bool preferredTrack(const format& f) {
  std::string note = asciiLower(f.Note);
  return f.Original || note.find("original") != std::string::npos || note.find("default") != std::string::npos;
}

}  // namespace

bool readSelection(std::string_view json, selection& out) {
  ojson doc;
  if (!parseJson(json, doc) || !doc.is_object()) return false;
  selection s;
  if (!readObject(doc, s, kSelectionKeys)) return false;
  out = std::move(s);
  return true;
}

bool directMP4(const format& f) {
  if (!validRemote(f.URL)) return false;
  if (!(f.Protocol.empty() || f.Protocol == "https" || f.Protocol == "http")) return false;
  if (!(f.Ext.empty() || f.Ext == "mp4" || f.Ext == "m4a")) return false;
  auto u = parseUrl(f.URL);
  if (!u) return false;
  // Lowercased so that a path such as /x.M3U8 is caught as well.
  std::string path = asciiLower(u->path);
  return !path.ends_with(".m3u8") && !path.ends_with(".mpd") &&
         path.find("/manifest/") == std::string::npos;
}

Error choose(int64_t quality, const selection& s, choice& out, WallClock::time_point now) {
  // There is no rounding to the nearest quality: 1080 gives 480, not 720.
  if (quality != 360 && quality != 480 && quality != 720) quality = 480;
  // The copy keeps s unchanged. The top-level stream is appended last, so under the stable sorts
  // below it loses a tie to a listed format.
  std::vector<format> candidates = s.Formats;
  if (!s.URL.empty()) {
    format top;
    top.URL = s.URL;
    top.VCodec = s.VCodec;
    top.ACodec = s.ACodec;
    top.Height = s.Height;
    top.Headers = s.Headers;
    candidates.push_back(std::move(top));
  }
  std::vector<format> muxed, pictures, sounds;
  for (const format& f : candidates) {
    if (!directMP4(f)) continue;
    // A rate of 60 passes and 60.2 does not. Height 0 means unknown and is refused, as it cannot
    // be held against the wanted quality.
    bool picture =
        f.VCodec.starts_with("avc1") && f.Height > 0 && f.Height <= quality && f.FPS <= 60.1;
    if (picture) {
      // An empty sound codec is treated like "none", so such a format can be used only together
      // with a separate sound stream.
      if (f.ACodec == "none" || f.ACodec.empty()) {
        pictures.push_back(f);
      } else if (f.ACodec == "mp4a.40.2" && soundRateOK(f.ASR)) {
        muxed.push_back(f);
      }
    }
    // Here "none" must be stated: a format with an empty picture codec does not count as
    // sound-only.
    if (f.VCodec == "none" && f.ACodec == "mp4a.40.2" && soundRateOK(f.ASR)) sounds.push_back(f);
  }
  auto byPicture = [](const format& a, const format& b) {
    if (a.Height != b.Height) return a.Height > b.Height;
    return a.FPS > b.FPS;
  };
  // Stable sorting keeps the metadata's order among equals, so the first listed of two equal
  // pictures wins.
  std::stable_sort(muxed.begin(), muxed.end(), byPicture);
  std::stable_sort(pictures.begin(), pictures.end(), byPicture);
  // A preferred track comes first, then a stated 44100, then the higher bit rate. An original
  // track with abr 48 therefore beats an unmarked one with abr 160.
  std::stable_sort(sounds.begin(), sounds.end(), [](const format& a, const format& b) {
    bool pa = preferredTrack(a), pb = preferredTrack(b);
    if (pa != pb) return pa;
    bool ra = a.ASR == 44100, rb = b.ASR == 44100;
    if (ra != rb) return ra;
    return a.ABR > b.ABR;
  });

  // These point into the sorted lists, which must not change until the winners have been copied
  // into the choice.
  const format* v = pictures.empty() ? nullptr : &pictures.front();
  const format* m = muxed.empty() ? nullptr : &muxed.front();
  const format* a = sounds.empty() ? nullptr : &sounds.front();
  // A split needs both halves and a strictly better picture. A 720 picture at 30 fps loses to a
  // muxed 720 at 30 fps, but at 60 fps it wins.
  bool split = v && a && (!m || v->Height > m->Height || (v->Height == m->Height && v->FPS > m->FPS));
  if (!split && !m) return Error(kNoCompatibleStream);

  choice c;
  c.VideoID = s.VideoID;
  c.ChannelID = s.ChannelID;
  c.Title = s.Title;
  c.Author = s.Author;
  c.Live = s.Live;
  // Seconds to whole milliseconds, cut towards zero and saturated for absurd values.
  double ms = std::trunc(s.Duration * 1000.0);
  // Only NaN differs from itself. NaN and the extremes are handled before the cast because
  // converting a double outside the int64_t range is undefined; 9.2e18 lies just below the limit
  // of about 9.223e18.
  if (!(ms == ms)) {
    c.Duration = 0;
  } else if (ms >= 9.2e18) {
    c.Duration = std::numeric_limits<int64_t>::max();
  } else if (ms <= -9.2e18) {
    c.Duration = std::numeric_limits<int64_t>::min();
  } else {
    c.Duration = static_cast<int64_t>(ms);
  }
  if (split) {
    c.Video = *v;
    c.Audio = *a;
    c.DASH = true;
    c.Height = v->Height;
    // The pair can be reused only while both URLs are good, so the earlier expiry counts.
    c.Expires = std::min(expiry(v->URL, now), expiry(a->URL, now));
  } else {
    c.Video = *m;
    c.DASH = false;
    c.Height = m->Height;
    c.Expires = expiry(m->URL, now);
  }
  out = std::move(c);
  return Error();
}

}  // namespace mvw
