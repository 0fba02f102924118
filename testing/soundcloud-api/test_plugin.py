#!/usr/bin/python3
"""The real yt-dlp, run with the service's exact argument lists, loading the extractor plug-in from the
build tree, against the stand-in SoundCloud: every kind, paging, the client id, and failures."""
import json
import os
import unittest
import urllib.parse

import plugin_case
from plugin_case import expected_entry, extractor_url, read_entries
import sc_api
import velsandbox

velsandbox.reexec_inside(__file__)

DEFAULT_CLIENT_ID = "Vel0StandIn0Client0Id00000000001"


class PluginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = plugin_case.World()
        cls.site = cls.world.site
        cls.catalog = cls.world.catalog

    @classmethod
    def tearDownClass(cls):
        cls.world.close()

    def setUp(self):
        self.site.clear_faults()
        self.site.client_id = DEFAULT_CLIENT_ID
        self.site.published_client_id = None
        self.site.tracks_per_ids_call.clear()

    def ok(self, url, **kwargs):
        run = self.world.ytdlp(url, **kwargs)
        self.assertEqual(run.status, 0, run.stderr)
        return run.value

    def fails(self, url, **kwargs):
        run = self.world.ytdlp(url, **kwargs)
        self.assertEqual(run.status, 1, run.stderr)
        return run.stderr

    def paging(self, value):
        return {k: value.get(k) for k in ("vel_kind", "vel_next_offset", "vel_total", "vel_has_next")}

    # -- catalog kinds ------------------------------------------------------------------------------
    def test_search_pages(self):
        c = self.catalog
        value = self.ok(extractor_url("search", "blue"))
        self.assertEqual(read_entries(value), [expected_entry(c["blue"]), expected_entry(c["blue2"])])
        self.assertEqual(self.paging(value), {"vel_kind": "search", "vel_next_offset": 20, "vel_total": 2,
                                              "vel_has_next": False})
        lanterns = [str(t["id"]) for t in c["lanterns"]]
        for offset, ids, has_next in [(0, lanterns[:20], True), (20, lanterns[20:40], True),
                                      (40, lanterns[40:], False), (60, [], False)]:
            with self.subTest(offset=offset):
                value = self.ok(extractor_url("search", "LANTERN song", offset=offset))
                self.assertEqual([e["id"] for e in value["entries"]], ids)
                self.assertEqual(self.paging(value), {"vel_kind": "search", "vel_next_offset": offset + 20,
                                                      "vel_total": 45, "vel_has_next": has_next})
        asked = urllib.parse.parse_qs(urllib.parse.urlsplit(self.site.api_requests("/search/tracks")[-1]["target"]).query)
        self.assertEqual((asked["q"], asked["offset"], asked["limit"]), (["LANTERN song"], ["60"], ["20"]))

    def test_search_playlists(self):
        value = self.ok(extractor_url("search_playlists", "lantern"))
        self.assertEqual(read_entries(value), [expected_entry(self.site.playlist_object(302), playlist=True)])
        self.assertEqual(self.paging(value), {"vel_kind": "search_playlists", "vel_next_offset": 20,
                                              "vel_total": 1, "vel_has_next": False})

    def test_resolve_links(self):
        c = self.catalog
        blue, blue_set = c["blue"]["permalink_url"], c["set"]["permalink_url"]
        lanterns = [str(t["id"]) for t in c["lanterns"]]
        cases = [
            (blue, 0, [expected_entry(c["blue"])], False),
            (blue.replace("://", "://www.") + "/?in=playlist", 0, [expected_entry(c["blue"])], False),
            (blue, 20, [], False),
            (blue_set, 0, [expected_entry(self.site.playlist_object(301), playlist=True)], False),
            (self.site.short_link(blue), 0, [expected_entry(c["blue"])], False),
            # A user's page lists the user's tracks, a page at a time.
            ("https://soundcloud.com/night-owl", 20, lanterns[20:40], True),
        ]
        for link, offset, entries, has_next in cases:
            with self.subTest(link=link, offset=offset):
                value = self.ok(extractor_url("resolve", link, offset=offset))
                got = read_entries(value) if entries and isinstance(entries[0], dict) else [
                    e["id"] for e in value["entries"]]
                self.assertEqual(got, entries)
                self.assertEqual((value["vel_kind"], value["vel_has_next"], value["vel_next_offset"]),
                                 ("resolve", has_next, offset + 20))
        # The API is asked for the page link itself, without a short link's tracking parameters.
        resolved = [urllib.parse.parse_qs(urllib.parse.urlsplit(r["target"]).query)["url"][0]
                    for r in self.site.api_requests("/resolve")]
        self.assertTrue(set(resolved) <= set(self.site.permalinks), resolved)
        self.assertIn("HTTP Error 404", self.fails(extractor_url("resolve", "https://soundcloud.com/nobody/nothing")))

    def test_playlist_tracks_fills_stubs_in_batches_and_keeps_the_order(self):
        numbers = self.catalog["long_numbers"]  # 135 tracks, the 61st no longer given out
        for offset, limit, has_next in [(0, 100, True), (100, 100, False), (120, 20, False), (40, 1, True)]:
            with self.subTest(offset=offset, limit=limit):
                self.site.tracks_per_ids_call.clear()
                value = self.ok(extractor_url("playlist_tracks", resource="302", offset=offset, limit=limit))
                window = numbers[offset:offset + limit]
                self.assertEqual([e["id"] for e in value["entries"]], [str(n) for n in window if n != 999999])
                self.assertEqual(read_entries(value)[:1], [expected_entry(self.site.tracks[window[0]])])
                self.assertEqual(self.paging(value), {"vel_kind": "playlist_tracks", "vel_next_offset": offset + limit,
                                                      "vel_total": 135, "vel_has_next": has_next})
                # Only the stubs of the page are filled, each once, at most 50 at a time.
                stubs = set(window[max(0, sc_api.FULL_TRACKS_IN_PLAYLIST - offset):])
                self.assertEqual(sum(self.site.tracks_per_ids_call), len(stubs))
                self.assertTrue(all(n <= 50 for n in self.site.tracks_per_ids_call), self.site.tracks_per_ids_call)
        value = self.ok(extractor_url("playlist_tracks", resource="301", limit=2))
        self.assertEqual([e["id"] for e in value["entries"]], ["101", "102"])
        self.assertIn("HTTP Error 404", self.fails(extractor_url("playlist_tracks", resource="4040")))

    # -- one track ----------------------------------------------------------------------------------
    def test_play_gives_the_stream_endpoints_hls_urls(self):
        for track, kinds in [("blue", {"aac", "mp3"}), ("mp3only", {"mp3"}), ("mixed", {"aac", "mp3"})]:
            with self.subTest(track=track):
                number = str(self.catalog[track]["id"])
                value = self.ok(extractor_url("play", resource=number))
                self.assertEqual(value["id"], number)
                got = {}
                for f in value["formats"]:
                    self.assertEqual(f["protocol"], "m3u8_native")
                    self.assertNotIn("aes", f["format_id"])
                    self.assertIsNone(f.get("preference"))
                    got[f["format_id"][:8]] = urllib.parse.urlsplit(f["url"])
                want = {"hls_aac_": sc_api.AAC_HOST, "hls_mp3_": sc_api.MP3_HOST}
                self.assertEqual({k: v.hostname for k, v in got.items()},
                                 {"hls_" + k + "_": want["hls_" + k + "_"] for k in kinds})
                self.assertTrue(all(u.path.endswith("/playlist.m3u8") for u in got.values()))
        # Encrypted streams are never asked for.
        self.assertEqual([r for r in self.site.api_requests() if "encrypted" in r["path"]], [])

    def test_tracks_that_cannot_be_played(self):
        for track in ["blocked", "preview", "encrypted"]:
            with self.subTest(track=track):
                stderr = self.fails(extractor_url("play", resource=str(self.catalog[track]["id"])))
                self.assertIn("VEL:track_restricted", stderr)
        # A track whose every stream the stream endpoint refuses.
        self.site.fail(r"/media/soundcloud:tracks:101/.*", 403)
        self.assertIn("VEL:track_restricted", self.fails(extractor_url("play", resource="101")))
        # An unknown track: the API's 404, and the track's own digits never read as a status.
        stderr = self.fails(extractor_url("play", resource="4290"))
        self.assertIn("HTTP Error 404", stderr)
        self.assertNotIn("429", stderr)

    # -- the client id ------------------------------------------------------------------------------
    def test_client_id_is_found_cached_and_found_again(self):
        cache = self.world.new_dir("cache")
        stored = os.path.join(cache, "soundcloud", "client_id.json")

        def home_visits():
            return len(self.world.origins.requests(host=sc_api.WEB, path="/"))

        before = home_visits()
        self.ok(extractor_url("search", "blue"), cache_dir=cache)
        self.assertEqual(home_visits(), before + 1)
        with open(stored) as f:
            self.assertEqual(json.load(f)["data"], DEFAULT_CLIENT_ID)
        # The cached id serves the next run without the site.
        self.ok(extractor_url("search", "blue"), cache_dir=cache)
        self.assertEqual(home_visits(), before + 1)
        # The API refuses the cached id: the scripts are read again and the new id kept.
        self.site.client_id = "Vel0StandIn0Client0Id00000000002"
        self.ok(extractor_url("play", resource="101"), cache_dir=cache)
        self.assertEqual(home_visits(), before + 2)
        with open(stored) as f:
            self.assertEqual(json.load(f)["data"], "Vel0StandIn0Client0Id00000000002")
        # The API refuses the cached id and the one the scripts name: the API's own answer.
        self.site.client_id = "Vel0StandIn0Client0Id00000000004"
        self.site.published_client_id = "Vel0StandIn0Client0Id00000000003"
        self.assertIn("HTTP Error 401", self.fails(extractor_url("search", "blue"), cache_dir=cache))

    # -- failures -----------------------------------------------------------------------------------
    def test_http_failures_keep_yt_dlps_texts(self):
        cases = [
            ("/search/tracks", 429, extractor_url("search", "blue"), "HTTP Error 429"),
            ("/search/tracks", 404, extractor_url("search", "blue"), "HTTP Error 404"),
            ("/search/tracks", 403, extractor_url("search", "blue"), "HTTP Error 403"),
            ("/search/tracks", 500, extractor_url("search", "blue"), "HTTP Error 500"),
            ("/playlists/302", 429, extractor_url("playlist_tracks", resource="302"), "HTTP Error 429"),
            ("/tracks", 429, extractor_url("playlist_tracks", resource="302"), "HTTP Error 429"),
            (r"/media/soundcloud:tracks:101/.*", 429, extractor_url("play", resource="101"), "HTTP Error 429"),
        ]
        for path, status, url, text in cases:
            with self.subTest(path=path, status=status):
                self.site.clear_faults()
                self.site.fail(path, status)
                self.assertIn(text, self.fails(url))

    def test_a_stalled_api_times_out(self):
        self.site.fail("/search/tracks", "stall")
        stderr = self.fails(extractor_url("search", "blue"), socket_timeout="2")
        self.assertIn("timed out", stderr.lower())

    def test_refused_requests_never_reach_the_network(self):
        before = len(self.world.origins.requests())
        cases = [
            (extractor_url("search", "   "), "query_invalid"),
            (extractor_url("resolve", "https://example.com/a"), "link_invalid"),
            (extractor_url("play", resource="x1"), "track_invalid"),
            (extractor_url("search", "blue", limit=101), "page_invalid"),
            ("velsoundcloud:stations?query=x", "command_invalid"),
        ]
        for url, word in cases:
            with self.subTest(url=url):
                self.assertIn("ERROR: [velsoundcloud] VEL:" + word, self.fails(url))
        self.assertEqual(len(self.world.origins.requests()), before)


if __name__ == "__main__":
    unittest.main()
