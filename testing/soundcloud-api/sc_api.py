"""A stand-in of SoundCloud's web site, its api-v2 and its media hosts, on the sandbox's origins.

The replies are shaped like the real ones, as far as the extractor plug-in and yt-dlp read them:

  https://soundcloud.com/                  the home page; its last <script> tags name the asset files
  https://a1.sndcdn.com/assets/*.js         the assets; one of them holds client_id:"<32 characters>"
  https://soundcloud.com/<anything>         a page (200), the target of short links
  https://on.soundcloud.com/<code>          302 to a page link, with tracking parameters
  https://api-v2.soundcloud.com/...         search/tracks, search/playlists, resolve, tracks/<id>,
                                            tracks?ids=, playlists/<id>, users/<id>/tracks and each
                                            transcoding's stream endpoint; every call needs the
                                            current client id, else 401
  https://playback.media-streaming.soundcloud.cloud/<id>/aac_160k/...   AAC HLS (fragmented MP4)
  https://cf-hls-media.sndcdn.com/media/<id>/mp3/...                    MP3 HLS (MP3 segments)

Playlists carry their first FULL_TRACKS_IN_PLAYLIST tracks in full and the others as stubs; "tracks?ids="
fills at most 50 ids and answers 400 for more, in an order of its own. Faults are scripted per path
(`fail`); `client_id` (and what the scripts publish) can be changed while the site runs. The media (a stereo 440 Hz tone) is made by
ffmpeg once per Media.
"""
import json
import os
import re
import subprocess
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sandbox"))
import velsandbox  # noqa: E402

WEB = "soundcloud.com"
API = "api-v2.soundcloud.com"
ASSETS = "a1.sndcdn.com"
SHORT = "on.soundcloud.com"
AAC_HOST = "playback.media-streaming.soundcloud.cloud"
MP3_HOST = "cf-hls-media.sndcdn.com"
PREVIEW_HOST = "cf-media.sndcdn.com"
API_BASE = "https://" + API + "/"
FULL_TRACKS_IN_PLAYLIST = 5
MAX_IDS = 50
RATE = 44100


def ffmpeg(seconds, *args):
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=%d:duration=%g" % (RATE, seconds), "-ac", "2"] + list(args),
                   check=True)


class Media:
    """One track's audio as HLS twice: AAC in fragmented MP4 and MP3 segments, 2-second segments.
    `files` maps "aac/<name>" and "mp3/<name>" to bytes."""

    def __init__(self, directory, seconds=4):
        self.seconds = seconds
        self.files = {}
        for kind, args in (
                ("aac", ["-c:a", "aac", "-b:a", "160k", "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod",
                         "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
                         "-hls_segment_filename", "%s/seg%%d.m4s"]),
                ("mp3", ["-c:a", "libmp3lame", "-b:a", "128k", "-f", "segment", "-segment_time", "2",
                         "-segment_format", "mp3", "-segment_list", "%s/playlist.m3u8", "-segment_list_type",
                         "m3u8", "%s/seg%%d.mp3"])):
            out = os.path.join(directory, "media-" + kind)
            os.makedirs(out, exist_ok=True)
            args = [a % out if "%s" in a else a for a in args]
            if kind == "aac":
                args.append(os.path.join(out, "playlist.m3u8"))
            ffmpeg(seconds, *args)
            for name in os.listdir(out):
                with open(os.path.join(out, name), "rb") as f:
                    self.files[kind + "/" + name] = f.read()


def _json(status, obj):
    return velsandbox.Response(status, [("Content-Type", "application/json; charset=utf-8")],
                               json.dumps(obj).encode())


def _first(req, name, default=None):
    values = req.query.get(name)
    return values[0] if values else default


class SoundCloud:
    """The site. Add users, tracks and playlists, then point yt-dlp (or the service) at it."""

    def __init__(self, origins, media=None, client_id="Vel0StandIn0Client0Id00000000001"):
        self.origins = origins
        self.media = media
        self.client_id = client_id
        self.published_client_id = None  # what the site's scripts say, when not the API's own
        self.users = {}
        self.tracks = {}
        self.playlists = {}
        self.permalinks = {}   # page link (no query) -> ("tracks"|"playlists"|"users", id)
        self.faults = []       # [path regex, status, remaining (None: always)]
        self.tracks_per_ids_call = []  # how many ids each "tracks?ids=" call asked for
        origins.route(WEB, "/", self._home)
        origins.route_prefix(WEB, "/", lambda req: velsandbox.Response(200, [("Content-Type", "text/html")],
                                                                       b"<html><body>page</body></html>"))
        origins.route_prefix(ASSETS, "/assets/", self._asset)
        origins.route_prefix(SHORT, "/", self._short_link)
        origins.route_prefix(API, "/", self._api)
        origins.route_prefix(AAC_HOST, "/", self._media("aac"))
        origins.route_prefix(MP3_HOST, "/media/", self._media("mp3"))

    # -- the catalog ---------------------------------------------------------------------------------
    def add_user(self, number, username, permalink=None):
        permalink = permalink or "user%d" % number
        user = {
            "avatar_url": "https://i1.sndcdn.com/avatars-%06d-abcdef-large.jpg" % number,
            "city": "", "country_code": None, "first_name": "", "followers_count": 12, "full_name": "",
            "id": number, "kind": "user", "last_modified": "2024-05-01T10:00:00Z", "last_name": "",
            "permalink": permalink, "permalink_url": "https://soundcloud.com/" + permalink,
            "uri": "https://api.soundcloud.com/users/%d" % number, "urn": "soundcloud:users:%d" % number,
            "username": username, "verified": False, "badges": {"pro": False, "verified": False},
            "station_urn": "soundcloud:system-playlists:artist-stations:%d" % number,
        }
        self.users[number] = user
        self.permalinks[user["permalink_url"]] = ("users", number)
        return user

    def add_track(self, number, title, user, duration_ms=215300, artist=None, artwork=True, policy="ALLOW",
                  formats=("aac", "mp3"), preview=False, encrypted=False, slug=None):
        """A track. formats: the plain HLS transcodings it offers ("aac", "mp3"); preview: every
        transcoding is a 30-second preview; encrypted: it also offers encrypted streams."""
        slug = slug or "track-%d" % number
        urn = "soundcloud:tracks:%d" % number
        transcodings = []

        def transcoding(preset, protocol, mime, kind):
            path = "preview" if preview else "stream"
            transcodings.append({
                "url": "%smedia/%s/%08x-0000-4000-8000-%012d/%s/%s" % (API_BASE, urn, number, len(transcodings),
                                                                        path, kind),
                "preset": preset, "duration": 30000 if preview else duration_ms, "snipped": preview,
                "format": {"protocol": protocol, "mime_type": mime}, "quality": "sq",
                "is_legacy_transcoding": True})

        if policy != "BLOCK":
            if "aac" in formats:
                transcoding("aac_160k", "hls", 'audio/mp4; codecs="mp4a.40.2"', "hls")
            if "mp3" in formats:
                transcoding("mp3_1_0", "hls", "audio/mpeg", "hls")
                transcoding("mp3_0_0", "progressive", "audio/mpeg", "progressive")
            transcoding("opus_0_0", "hls", 'audio/ogg; codecs="opus"', "hls")
            transcoding("abr_sq", "hls", "audio/mpegurl", "hls")
            if encrypted:
                transcoding("aac_160k", "ctr-encrypted-hls", 'audio/mp4; codecs="mp4a.40.2"', "encrypted-hls")
                transcoding("aac_160k", "encrypted-hls", 'audio/mp4; codecs="mp4a.40.2"', "encrypted-hls")
        track = {
            "artwork_url": ("https://i1.sndcdn.com/artworks-%06d-abcdef-large.jpg" % number) if artwork else None,
            "caption": None, "commentable": True, "comment_count": 3, "created_at": "2024-05-01T10:00:00Z",
            "description": "A test track.", "downloadable": False, "download_count": 0,
            "duration": 30000 if preview else duration_ms, "full_duration": duration_ms,
            "embeddable_by": "all", "genre": "Electronic", "has_downloads_left": True, "id": number,
            "kind": "track", "label_name": None, "last_modified": "2024-05-02T10:00:00Z",
            "license": "all-rights-reserved", "likes_count": 7, "permalink": slug,
            "permalink_url": "https://soundcloud.com/%s/%s" % (user["permalink"], slug),
            "playback_count": 1234, "public": True,
            "publisher_metadata": ({"id": number, "urn": urn, "artist": artist, "contains_music": True}
                                   if artist is not None else {"id": number, "urn": urn, "contains_music": True}),
            "purchase_title": None, "purchase_url": None, "release_date": None, "reposts_count": 0,
            "secret_token": None, "sharing": "public", "state": "finished", "streamable": True, "tag_list": "",
            "title": title, "track_format": "single-track", "uri": "https://api.soundcloud.com/tracks/%d" % number,
            "urn": urn, "user_id": user["id"], "visuals": None,
            "waveform_url": "https://wave.sndcdn.com/abc%d_m.json" % number, "display_date": "2024-05-01T10:00:00Z",
            "media": {"transcodings": transcodings}, "station_urn": "soundcloud:system-playlists:track-stations:%d" %
            number, "track_authorization": "eyJ0eXAiOiJKV1QifQ.e30.c2ln",
            "monetization_model": "NOT_APPLICABLE", "policy": "SNIP" if preview else policy, "user": user,
        }
        self.tracks[number] = track
        self.permalinks[track["permalink_url"]] = ("tracks", number)
        return track

    def add_playlist(self, number, title, user, track_numbers, slug=None):
        slug = slug or "set-%d" % number
        playlist = {
            "artwork_url": None, "created_at": "2024-05-01T10:00:00Z", "description": "", "embeddable_by": "all",
            "genre": "", "id": number, "kind": "playlist", "label_name": None,
            "last_modified": "2024-05-02T10:00:00Z", "license": "all-rights-reserved", "likes_count": 2,
            "managed_by_feeds": False, "permalink": slug,
            "permalink_url": "https://soundcloud.com/%s/sets/%s" % (user["permalink"], slug), "public": True,
            "purchase_title": None, "purchase_url": None, "release_date": None, "reposts_count": 0,
            "secret_token": None, "sharing": "public", "tag_list": "", "title": title,
            "uri": "https://api.soundcloud.com/playlists/%d" % number, "user_id": user["id"], "set_type": "",
            "is_album": False, "published_at": "2024-05-01T10:00:00Z", "display_date": "2024-05-01T10:00:00Z",
            "user": user, "track_numbers": list(track_numbers),
        }
        self.playlists[number] = playlist
        self.permalinks[playlist["permalink_url"]] = ("playlists", number)
        return playlist

    def playlist_object(self, number, full=FULL_TRACKS_IN_PLAYLIST):
        """The playlist as the API gives it: the first `full` tracks in full, the rest as stubs."""
        p = dict(self.playlists[number])
        numbers = p.pop("track_numbers")
        tracks = []
        for i, n in enumerate(numbers):
            t = self.tracks.get(n)
            if i < full and t is not None:
                tracks.append(t)
            else:
                tracks.append({"id": n, "kind": "track", "monetization_model": "NOT_APPLICABLE",
                               "policy": t["policy"] if t else "ALLOW"})
        p["tracks"] = tracks
        p["track_count"] = len(tracks)
        p["duration"] = sum(self.tracks[n]["full_duration"] for n in numbers if n in self.tracks)
        p["artwork_url"] = next((self.tracks[n]["artwork_url"] for n in numbers if n in self.tracks), None)
        return p

    # -- scripting ------------------------------------------------------------------------------------
    def fail(self, path_pattern, status, times=None):
        """Answers `status` (or, for "stall", holds the connection) to requests whose path matches
        the pattern (re.fullmatch on the path of any host), `times` times or always."""
        self.faults.append([re.compile(path_pattern), status, times])

    def clear_faults(self):
        self.faults = []

    def api_requests(self, path=None):
        return [r for r in self.origins.requests(host=API) if path is None or r["path"] == path]

    # -- routes ---------------------------------------------------------------------------------------
    def _fault(self, req):
        for fault in self.faults:
            pattern, status, times = fault
            if pattern.fullmatch(req.path) and times != 0:
                if times is not None:
                    fault[2] = times - 1
                if status == "stall":
                    return velsandbox.stall()(req)
                return _json(status, {"code": status, "message": "scripted", "errors": [], "error": None})
        return False

    def _home(self, req):
        fault = self._fault(req)
        if fault is not False:
            return fault
        scripts = "".join('<script crossorigin src="https://%s/assets/%s.js"></script>\n' % (ASSETS, name)
                          for name in ("vendor-1f0e3d4c", "app-8b6a2d1c", "locale-4786eb1d"))
        body = ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>SoundCloud</title>"
                "</head><body><div id=\"app\"></div>\n%s</body></html>\n" % scripts)
        return velsandbox.Response(200, [("Content-Type", "text/html; charset=utf-8")], body.encode())

    def _asset(self, req):
        fault = self._fault(req)
        if fault is not False:
            return fault
        if req.path == "/assets/app-8b6a2d1c.js":
            body = ('(self.webpackChunk=self.webpackChunk||[]).push([[1],{5:function(e,t,n){var r={env:"production",'
                    'client_id:"%s",api:"https://api-v2.soundcloud.com"};e.exports=r}}]);' % (
                        self.published_client_id or self.client_id))
        else:
            body = "(self.webpackChunk=self.webpackChunk||[]).push([[0],{1:function(e){e.exports={}}}]);"
        return velsandbox.Response(200, [("Content-Type", "application/javascript")], body.encode())

    def _short_link(self, req):
        code = req.path.strip("/")
        targets = sorted(self.permalinks)
        if not code.isdigit() or int(code) >= len(targets):
            return velsandbox.Response(404, [("Content-Type", "text/plain")], b"no such link")
        return velsandbox.redirect(targets[int(code)] + "?si=0123456789abcdef&utm_source=clipboard")(req)

    def short_link(self, page):
        return "https://%s/%d" % (SHORT, sorted(self.permalinks).index(page))

    def _media(self, kind):
        def handle(req):
            fault = self._fault(req)
            if fault is not False:
                return fault
            name = req.path.rsplit("/", 1)[-1]
            data = self.media.files.get(kind + "/" + name) if self.media else None
            if data is None:
                return velsandbox.Response(404, [("Content-Type", "text/plain")], b"no such file")
            ctype = "application/vnd.apple.mpegurl" if name.endswith(".m3u8") else "application/octet-stream"
            return velsandbox.Response(200, [("Content-Type", ctype)], data)
        return handle

    def _api(self, req):
        fault = self._fault(req)
        if fault is not False:
            return fault
        if _first(req, "client_id") != self.client_id:
            return _json(401, {"code": 401, "message": "", "status": "401 - Unauthorized", "errors": [],
                               "error": None})
        path = req.path
        if path in ("/search/tracks", "/search/playlists"):
            pool = self.tracks if path == "/search/tracks" else self.playlists
            make = (lambda n: self.tracks[n]) if pool is self.tracks else self.playlist_object
            words = (_first(req, "q") or "").lower().split()
            found = [n for n, obj in pool.items()
                     if all(w in (obj["title"] + " " + obj["user"]["username"]).lower() for w in words)]
            return self._page(req, path, [make(n) for n in found], total=True)
        if path == "/resolve":
            target = self.permalinks.get(_first(req, "url", ""))
            if target is None:
                return _json(404, {"code": 404, "message": "", "errors": [], "error": None})
            kind, number = target
            return _json(200, self.playlist_object(number) if kind == "playlists" else
                         getattr(self, kind)[number])
        if path == "/tracks":
            ids = [x for x in (_first(req, "ids") or "").split(",") if x]
            self.tracks_per_ids_call.append(len(ids))
            if len(ids) > MAX_IDS:
                return _json(400, {"code": 400, "message": "too many ids", "errors": [], "error": None})
            # The API answers in an order of its own and leaves out tracks it no longer gives out.
            found = [self.tracks[int(x)] for x in sorted(set(ids), reverse=True)
                     if x.isdigit() and int(x) in self.tracks]
            return _json(200, found)
        m = re.fullmatch(r"/tracks/(\d+)", path)
        if m and int(m.group(1)) in self.tracks:
            return _json(200, self.tracks[int(m.group(1))])
        m = re.fullmatch(r"/playlists/(\d+)", path)
        if m and int(m.group(1)) in self.playlists:
            return _json(200, self.playlist_object(int(m.group(1))))
        m = re.fullmatch(r"/users/(\d+)/tracks", path)
        if m and int(m.group(1)) in self.users:
            number = int(m.group(1))
            return self._page(req, path, [t for t in self.tracks.values() if t["user"]["id"] == number])
        m = re.fullmatch(r"/media/soundcloud:tracks:(\d+)/[0-9a-f-]+/(stream|preview)/(hls|progressive|encrypted-hls)",
                         path)
        if m and int(m.group(1)) in self.tracks:
            return _json(200, {"url": self._stream_url(int(m.group(1)), m.group(2), req.path)})
        return _json(404, {"code": 404, "message": "", "errors": [], "error": None})

    def _page(self, req, path, objects, total=False):
        try:
            limit = int(_first(req, "limit", "10"))
            offset = int(_first(req, "offset", "0"))
        except ValueError:
            return _json(400, {"code": 400, "message": "bad paging", "errors": [], "error": None})
        page = {"collection": objects[offset:offset + limit], "next_href": None, "query_urn": None}
        if offset + limit < len(objects):
            query = {k: v[0] for k, v in req.query.items() if k != "client_id"}
            query["offset"] = str(offset + limit)
            page["next_href"] = API_BASE + path.lstrip("/") + "?" + urllib.parse.urlencode(query)
        if total:
            page["total_results"] = len(objects)
            page["query_urn"] = "soundcloud:search:0123456789abcdef"
        return _json(200, page)

    def _stream_url(self, number, kind, path):
        track = self.tracks[number]
        transcoding = next(t for t in track["media"]["transcodings"] if t["url"].endswith(path))
        signature = "?Policy=eyJTdGF0ZW1lbnQiOltdfQ__&Signature=c2ln&Key-Pair-Id=APKAJAAAAAAAAAAAAAAA"
        if kind == "preview":
            return "https://%s/preview/0/30/%d.128.mp3/playlist.m3u8%s" % (PREVIEW_HOST, number, signature)
        if transcoding["preset"].startswith("aac"):
            return "https://%s/%d/aac_160k/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0/playlist.m3u8?expires=1900000000" % (
                AAC_HOST, number)
        return "https://%s/media/%d/mp3/playlist.m3u8%s" % (MP3_HOST, number, signature)
