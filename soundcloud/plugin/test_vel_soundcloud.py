"""Unit tests of the extractor plug-in: the request form, API objects to entries, which transcodings
are used, and the yt-dlp internals the plug-in leans on. Run with Debian's python3 (it has yt_dlp)."""
import importlib.util
import os
import unittest

import yt_dlp
from yt_dlp.extractor.soundcloud import SoundcloudBaseIE
from yt_dlp.utils import ExtractorError

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("vel_soundcloud", os.path.join(HERE, "vel_soundcloud.py"))
vs = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(vs)

USER = {"id": 7, "kind": "user", "username": "Vel Tester", "permalink": "vel-tester",
        "permalink_url": "https://soundcloud.com/vel-tester",
        "avatar_url": "https://i1.sndcdn.com/avatars-000007-abcdef-large.jpg"}
TRACK = {
    "id": 101, "kind": "track", "title": "Blue Morning", "duration": 215300, "full_duration": 215300,
    "artwork_url": "https://i1.sndcdn.com/artworks-000101-abcdef-large.jpg",
    "permalink_url": "https://soundcloud.com/vel-tester/blue-morning", "policy": "ALLOW",
    "publisher_metadata": {"id": 101, "urn": "soundcloud:tracks:101", "artist": "The Blue Band"},
    "user": USER, "media": {"transcodings": []},
}
PLAYLIST = {"id": 301, "kind": "playlist", "title": "Blue Set", "duration": 219300, "artwork_url": None,
            "permalink_url": "https://soundcloud.com/vel-tester/sets/blue-set", "user": USER,
            "track_count": 2, "tracks": [TRACK, {"id": 102, "kind": "track", "policy": "ALLOW"}]}
API = "https://api-v2.soundcloud.com/"


def refused(url):
    """The reason word the plug-in refuses `url` with, or None when it takes it."""
    try:
        vs.parse_request(url)
    except ExtractorError as e:
        return e.orig_msg
    return None


def form(kind, query="", resource="", offset="0", limit="20"):
    from urllib.parse import urlencode
    return "velsoundcloud:%s?%s" % (kind, urlencode([("query", query), ("resource", resource),
                                                     ("offset", offset), ("limit", limit)]))


class RequestFormTest(unittest.TestCase):
    def test_accepted_requests(self):
        r = vs.parse_request(form("search", "blue  sky", offset="40"))
        self.assertEqual((r.kind, r.query, r.resource, r.offset, r.limit), ("search", "blue  sky", "", 40, 20))
        r = vs.parse_request("velsoundcloud:playlist_tracks?resource=301&limit=100&offset=2147483647")
        self.assertEqual((r.resource, r.offset, r.limit), ("301", 2147483647, 100))
        r = vs.parse_request("velsoundcloud:play?query=&resource=%s" % ("9" * 32))
        self.assertEqual((r.offset, r.limit), (0, 20))  # defaults
        self.assertEqual(vs.parse_request(form("search", "caf\u00e9 \u2603")).query, "caf\u00e9 \u2603")
        self.assertEqual(vs.parse_request(form("search", "\u00e9" * 250)).query, "\u00e9" * 250)  # 500 bytes
        for link in ["https://soundcloud.com/a/b", "https://www.soundcloud.com/a", "https://m.soundcloud.com/a",
                     "https://on.soundcloud.com/xyz", "HTTPS://SoundCloud.COM:443/a/sets/b?si=1"]:
            with self.subTest(link=link):
                self.assertIsNone(refused(form("resolve", link)))

    def test_refusals(self):
        cases = [
            ("velsoundcloud:", "command_invalid"),
            ("velsoundcloud:saved_tracks?query=x", "command_invalid"),
            ("velsoundcloud:Search?query=x", "command_invalid"),
            ("velsoundcloud:search/x?query=x", "command_invalid"),
            (form("search", "x", offset="-20"), "page_invalid"),
            (form("search", "x", offset="20.5"), "page_invalid"),
            (form("search", "x", offset="2147483648"), "page_invalid"),
            (form("search", "x", offset=""), "page_invalid"),
            (form("search", "x", limit="0"), "page_invalid"),
            (form("search", "x", limit="101"), "page_invalid"),
            (form("search", "x", limit=" 20"), "page_invalid"),
            (form("search", ""), "query_invalid"),
            (form("search_playlists", " \t"), "query_invalid"),
            (form("search", "\u00e9" * 250 + "x"), "query_invalid"),  # 501 bytes
            (form("playlist_tracks", "x" * 501, "301"), "query_invalid"),
            (form("resolve", "http://soundcloud.com/a"), "link_invalid"),
            (form("resolve", "https://soundcloud.com.evil.test/a"), "link_invalid"),
            (form("resolve", "https://api-v2.soundcloud.com/tracks/1"), "link_invalid"),
            (form("resolve", "https://user@soundcloud.com/a"), "link_invalid"),
            (form("resolve", "https://:pw@soundcloud.com/a"), "link_invalid"),
            (form("resolve", "https://soundcloud.com:8443/a"), "link_invalid"),
            (form("resolve", "https://soundcloud.com:99999/a"), "link_invalid"),
            (form("resolve", ""), "link_invalid"),
            (form("resolve", "https://soundcloud.com/" + "a" * 480), "link_invalid"),  # 503 bytes
            (form("play", resource=""), "track_invalid"),
            (form("play", resource="12a"), "track_invalid"),
            (form("play", resource="1" * 33), "track_invalid"),
            (form("playlist_tracks", resource="-3"), "track_invalid"),
        ]
        for url, word in cases:
            with self.subTest(url=url):
                self.assertEqual(refused(url), "VEL:" + word)


class EntryTest(unittest.TestCase):
    def test_track_and_playlist_objects(self):
        no_art = dict(TRACK, id="102", artwork_url=None, publisher_metadata={"artist": "  "}, duration=4000.5)
        bare = {"id": 103, "kind": "track"}
        odd = dict(TRACK, title=17, user={"username": None, "avatar_url": "http://i1.sndcdn.com/a-large.jpg"},
                   artwork_url="ftp://x", duration=-1, permalink_url="http://soundcloud.com/a",
                   publisher_metadata="The Blue Band")
        cases = [
            (vs.track_entry(TRACK), {
                "_type": "url", "url": TRACK["permalink_url"], "id": "101", "vel_playlist": False,
                "title": "Blue Morning", "uploader": "Vel Tester", "artist": "The Blue Band", "duration": 215.3,
                "vel_cover": "https://i1.sndcdn.com/artworks-000101-abcdef-t500x500.jpg",
                "vel_permalink": TRACK["permalink_url"]}),
            # No artwork: the uploader's picture. A blank artist is no artist: the service shows the uploader.
            (vs.track_entry(no_art), {
                "_type": "url", "url": TRACK["permalink_url"], "id": "102", "vel_playlist": False,
                "title": "Blue Morning", "uploader": "Vel Tester", "duration": 4.0005,
                "vel_cover": "https://i1.sndcdn.com/avatars-000007-abcdef-t500x500.jpg",
                "vel_permalink": TRACK["permalink_url"]}),
            # A stub or a stripped object: only what is there; the URL falls back to the API's.
            (vs.track_entry(bare), {"_type": "url", "url": API + "tracks/103", "id": "103", "vel_playlist": False}),
            (vs.track_entry(odd), {"_type": "url", "url": API + "tracks/101", "id": "101", "vel_playlist": False}),
            (vs.playlist_entry(PLAYLIST), {
                "_type": "url", "url": PLAYLIST["permalink_url"], "id": "301", "vel_playlist": True,
                "title": "Blue Set", "uploader": "Vel Tester", "duration": 219.3,
                "vel_cover": "https://i1.sndcdn.com/avatars-000007-abcdef-t500x500.jpg",
                "vel_permalink": PLAYLIST["permalink_url"]}),
            (vs.entry_for_kind(PLAYLIST)["vel_playlist"], True),
            (vs.entry_for_kind(TRACK)["vel_playlist"], False),
        ]
        for got, want in cases:
            with self.subTest(want=want):
                self.assertEqual(got, want)

    def test_objects_without_a_usable_id_give_no_entry(self):
        for obj in [dict(TRACK, id="12a"), dict(TRACK, id="1" * 33), dict(TRACK, id=True), dict(TRACK, id=None),
                    dict(TRACK, id=1.5), {k: v for k, v in TRACK.items() if k != "id"}, None, [TRACK], "101"]:
            with self.subTest(obj=str(obj)[:40]):
                self.assertIsNone(vs.track_entry(obj))
        self.assertEqual(vs.track_entry(dict(TRACK, id="9" * 32))["id"], "9" * 32)
        self.assertIsNone(vs.entry_for_kind(USER))
        self.assertIsNone(vs.entry_for_kind(dict(TRACK, kind="system-playlist")))

    def test_duration_is_seconds(self):
        for ms, seconds in [(215300, 215.3), (0, 0.0), (1, 0.001), (10 ** 13, 10 ** 10),
                            (-5, None), (float("nan"), None), (float("inf"), None), ("215300", None), (True, None)]:
            with self.subTest(ms=ms):
                self.assertEqual(vs.track_entry(dict(TRACK, duration=ms)).get("duration"), seconds)

    def test_cover_sizes(self):
        for artwork, cover in [
                ("https://i1.sndcdn.com/artworks-abc-large.jpg", "https://i1.sndcdn.com/artworks-abc-t500x500.jpg"),
                ("https://i1.sndcdn.com/artworks-abc-original.png", "https://i1.sndcdn.com/artworks-abc-t500x500.jpg"),
                ("https://i1.sndcdn.com/artworks-abc-t500x500.jpg", "https://i1.sndcdn.com/artworks-abc-t500x500.jpg"),
                # Not a sized artwork name: left as it is.
                ("https://a1.sndcdn.com/images/default_avatar_large.png",
                 "https://a1.sndcdn.com/images/default_avatar_large.png")]:
            with self.subTest(artwork=artwork):
                self.assertEqual(vs.cover_url({"artwork_url": artwork}), cover)
        self.assertIsNone(vs.cover_url({"artwork_url": None, "user": None}))

    def test_stub_tracks(self):
        self.assertFalse(vs.is_stub(TRACK))
        for stub in [{"id": 1, "kind": "track", "monetization_model": "NOT_APPLICABLE", "policy": "ALLOW"},
                     dict(TRACK, permalink_url=None), dict(TRACK, title=None), None]:
            with self.subTest(stub=stub):
                self.assertTrue(vs.is_stub(stub))


def transcoding(preset, protocol, path="stream/hls", snipped=False):
    return {"url": API + "media/soundcloud:tracks:101/0000/" + path, "preset": preset, "snipped": snipped,
            "format": {"protocol": protocol, "mime_type": "audio/mpeg"}, "quality": "sq"}


class TranscodingTest(unittest.TestCase):
    def test_only_plain_hls_aac_and_mp3(self):
        aac, mp3 = transcoding("aac_160k", "hls"), transcoding("mp3_1_0", "hls")
        offered = [
            aac, mp3,
            transcoding("mp3_0_0", "progressive", "stream/progressive"),
            transcoding("opus_0_0", "hls"),
            transcoding("abr_sq", "hls"),
            transcoding("aac_160k", "ctr-encrypted-hls", "stream/encrypted-hls"),
            transcoding("aac_160k", "cbc-encrypted-hls", "stream/encrypted-hls"),
            transcoding("aac_160k", "encrypted-hls", "stream/encrypted-hls"),
            transcoding("aac_160k", "hls", "stream/encrypted-hls"),
            {"url": API + "x", "format": {"protocol": "hls"}},  # no preset
            {"preset": "aac_160k", "format": {"protocol": "hls"}},  # no URL
            "junk",
        ]
        self.assertEqual(vs.usable_transcodings({"media": {"transcodings": offered}}), [aac, mp3])
        for track in [{}, {"media": None}, {"media": {"transcodings": None}}]:
            self.assertEqual(vs.usable_transcodings(track), [])


class PlayTest(unittest.TestCase):
    """"play" with the API answered by a table and the format step scripted."""

    def play(self, track, formats=None, geo_blocked=False):
        ie = vs.VelSoundcloudIE(yt_dlp.YoutubeDL({"quiet": True, "no_warnings": True, "cachedir": False}))
        ie._api = lambda path, query=None, expect=dict: track
        asked = []

        def extract_info_dict(info):
            asked.append(info["media"]["transcodings"])
            if geo_blocked:
                ie.raise_geo_restricted()
            return {"id": str(info["id"]), "thumbnails": [{"url": "x"}], "formats": formats}

        ie._extract_info_dict = extract_info_dict
        try:
            return ie._real_extract("velsoundcloud:play?query=&resource=101&offset=0&limit=20"), asked
        except ExtractorError as e:
            return e.orig_msg, asked

    def test_outcomes(self):
        aac, mp3 = transcoding("aac_160k", "hls"), transcoding("mp3_1_0", "hls")
        preview = transcoding("mp3_1_0", "hls", "preview/hls", snipped=True)
        full = {"format_id": "hls_aac_160k", "url": "https://x/a.m3u8", "protocol": "m3u8_native"}
        marked = {"format_id": "hls_mp3_1_0_preview", "url": "https://x/p.m3u8", "protocol": "m3u8_native",
                  "preference": -10}
        encrypted = {"format_id": "hls-aes_aac_160k", "url": "https://x/e.m3u8", "protocol": "m3u8_native"}
        playable = dict(TRACK, media={"transcodings": [aac, mp3, preview]})
        cases = [
            # (track, formats the stream endpoints gave, geo-blocked, answer, transcodings handed on)
            (playable, [full, marked, encrypted], False,
             {"id": "101", "formats": [full, marked]}, [[aac, mp3, preview]]),
            (dict(TRACK, policy="BLOCK"), None, False, "VEL:track_restricted", []),
            (dict(TRACK, media={"transcodings": [preview]}), None, False, "VEL:track_restricted", []),
            (dict(TRACK, media={"transcodings": [transcoding("opus_0_0", "hls")]}), None, False,
             "VEL:track_restricted", []),
            (playable, [marked], False, "VEL:track_restricted", [[aac, mp3, preview]]),
            (playable, [], False, "VEL:track_restricted", [[aac, mp3, preview]]),
            # yt-dlp's geo-block text lacks the word the service looks for.
            (playable, None, True, "VEL:track_restricted", [[aac, mp3, preview]]),
            (dict(playable, id=102), None, False, "VEL:track_invalid", []),
        ]
        for track, formats, geo, answer, handed in cases:
            with self.subTest(answer=answer, formats=formats):
                got, asked = self.play(track, formats, geo)
                self.assertEqual(got, answer)
                self.assertEqual(asked, handed)


class YtdlpInternalsTest(unittest.TestCase):
    """What the plug-in takes from yt-dlp's SoundCloud extractor: if a yt-dlp release changes it, the
    plug-in must change with it."""

    def test_base_class_members(self):
        for name in ("_API_V2_BASE", "_HEADERS", "_IMAGE_REPL_RE", "_initialize_pre_login", "_store_client_id",
                     "_update_client_id", "_extract_info_dict", "_download_json", "_request_webpage"):
            with self.subTest(name=name):
                self.assertTrue(hasattr(SoundcloudBaseIE, name))
        self.assertEqual(SoundcloudBaseIE._API_V2_BASE, API)
        self.assertTrue(issubclass(vs.VelSoundcloudIE, SoundcloudBaseIE))
        self.assertTrue(vs.VelSoundcloudIE.suitable("velsoundcloud:search?query=x"))
        self.assertFalse(vs.VelSoundcloudIE.suitable("https://soundcloud.com/a/b"))

    def test_formats_from_transcodings(self):
        streams = {
            "aac": "https://playback.media-streaming.soundcloud.cloud/x/aac_160k/y/playlist.m3u8?expires=1",
            "mp3": "https://cf-hls-media.sndcdn.com/playlist/x.128.mp3/playlist.m3u8?Policy=p",
            "preview": "https://cf-media.sndcdn.com/preview/0/30/x.128.mp3/playlist.m3u8",
        }
        asked = []

        def call_api(url, *args, **kwargs):
            asked.append(url)
            return {"url": streams["preview" if "/preview/" in url else "aac" if "aac" in url else "mp3"]}

        ydl = yt_dlp.YoutubeDL({"quiet": True, "no_warnings": True, "cachedir": False,
                                "extractor_args": {"soundcloud": {"formats": ["hls_aac", "hls_mp3"]}}})
        ie = vs.VelSoundcloudIE(ydl)
        ie._CLIENT_ID = "c" * 32
        ie._call_api = call_api
        info = dict(TRACK, media={"transcodings": [
            dict(transcoding("aac_160k", "hls", "aac/stream/hls"),
                 format={"protocol": "hls", "mime_type": 'audio/mp4; codecs="mp4a.40.2"'}),
            transcoding("mp3_1_0", "hls"),
            transcoding("mp3_1_0", "hls", "preview/hls", snipped=True),
            transcoding("opus_0_0", "hls"),  # not asked for by the extractor arguments
        ]})
        formats = ie._extract_info_dict(info)["formats"]
        got = [(f["format_id"], f["url"], f["protocol"], f.get("preference")) for f in formats]
        self.assertEqual(got, [("hls_aac_160k", streams["aac"], "m3u8_native", None),
                               ("hls_mp3_1_0", streams["mp3"], "m3u8_native", None),
                               ("hls_mp3_1_0_preview", streams["preview"], "m3u8_native", -10)])
        self.assertEqual(len(asked), 3)
        self.assertTrue(all(vs.is_preview(f) == (f["preference"] == -10) for f in formats))


if __name__ == "__main__":
    unittest.main()
