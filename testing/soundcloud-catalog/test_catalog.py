"""Catalog commands through the real service with a stand-in yt-dlp that answers by extractor URL."""
import json
import os
import unittest
from urllib.parse import parse_qs, urlsplit

from catalog_host import CatalogScratch, Service, extractor_url, key_order_ok
from sc_host import gone_within

ENTRY = {"id": "101", "title": "Song", "uploader": "Up", "artist": "Art", "duration": 215.3,
         "vel_cover": "https://i1.sndcdn.com/a.jpg", "vel_permalink": "https://soundcloud.com/up/song"}
ITEM = {"album": "SoundCloud \u00b7 Up", "artist": "Art", "cover": "https://i1.sndcdn.com/a.jpg",
        "duration_ms": 215300, "id": "soundcloud:tracks:101", "permalink": "https://soundcloud.com/up/song",
        "title": "Song", "uploader": "Up", "uri": "soundcloud:tracks:101"}


class CatalogTest(unittest.TestCase):
    def setUp(self):
        self.scratch = CatalogScratch()
        self.svc = Service(env=self.scratch.env())
        self.assertIsNotNone(self.svc.read_line())  # ready

    def tearDown(self):
        self.svc.close()
        self.scratch.cleanup()

    def test_search_answers_results_with_the_exact_arguments(self):
        url = extractor_url("search", "AC/DC & co")
        self.scratch.answer_entries(url, [ENTRY, {"id": 5}, {"id": "7", "vel_playlist": True}],
                                    vel_kind="tracks", vel_total=2, vel_next_offset=20, vel_has_next=True)
        self.svc.command({"cmd": "search", "query": "AC/DC & co", "request_id": [1, "a"]})
        line = self.svc.read_line()
        self.assertTrue(key_order_ok(line), line)
        event = json.loads(line)
        self.assertEqual(event["event"], "results")
        self.assertEqual(event["kind"], "tracks")
        self.assertEqual(event["request_id"], [1, "a"])
        self.assertEqual((event["offset"], event["next_offset"], event["total"], event["has_next"]),
                         (0, 20, 2, True))
        self.assertEqual(event["items"][0], ITEM)
        self.assertEqual([i["uri"] for i in event["items"]],
                         ["soundcloud:tracks:101", "soundcloud:playlists:7"])
        run = self.scratch.runs()[0]
        self.assertEqual(run["argv"], [
            "--ignore-config", "--no-plugin-dirs", "--plugin-dirs", self.scratch.file("plugins"),
            "--cache-dir", self.scratch.file("yt-dlp-cache"), "--no-warnings", "--no-progress",
            "--socket-timeout", "12", "--retries", "1", "--extractor-retries", "1", "--extractor-args",
            "soundcloud:formats=hls_aac,hls_mp3", "--skip-download", "--flat-playlist",
            "--dump-single-json", "--", url])
        self.assertFalse(run["fd3_open"])

    def test_repeated_page_is_served_from_the_cache(self):
        url = extractor_url("search", "x")
        self.scratch.answer_entries(url, [ENTRY])
        self.svc.command({"cmd": "search", "query": "x", "request_id": 1})
        first = self.svc.event()
        self.svc.command({"cmd": "search", "query": "x", "request_id": 2})
        second = self.svc.event()
        self.assertEqual(len(self.scratch.runs()), 1)
        self.assertEqual((first["request_id"], second["request_id"]), (1, 2))
        first.pop("request_id")
        second.pop("request_id")
        self.assertEqual(first, second)
        # refresh runs yt-dlp again at once.
        self.svc.command({"cmd": "search", "query": "x", "refresh": True})
        self.assertEqual(self.svc.event()["event"], "results")
        self.assertEqual(len(self.scratch.runs()), 2)

    def test_paging_values_reach_the_plugin(self):
        self.scratch.answer("*", stdout='{"entries":[]}')
        cases = [
            ({"cmd": "playlist_tracks", "id": "soundcloud:playlists:9", "limit": 500},
             extractor_url("playlist_tracks", "", "9", 0, 100)),
            ({"cmd": "playlist_tracks", "id": "soundcloud:playlists:9", "limit": 0, "offset": 40},
             extractor_url("playlist_tracks", "", "9", 40, 1)),
            ({"cmd": "search_playlists", "query": "q", "limit": 50, "offset": "7"},
             extractor_url("search_playlists", "q", "", 0, 20)),
            # The plug-in gets the link as the allow-list read it, serialised.
            ({"cmd": "resolve", "query": "HTTPS://SoundCloud.com:443/a"},
             extractor_url("resolve", "https://soundcloud.com/a")),
            ({"cmd": "resolve", "query": "https://soundcloud.com\\@evil.com/x"},
             extractor_url("resolve", "https://soundcloud.com/@evil.com/x")),
        ]
        for n, (command, url) in enumerate(cases, 1):
            self.svc.command(command)
            event = self.svc.event()
            self.assertEqual(event["event"], "results", command)
            self.assertEqual(event["kind"], command["cmd"])
            self.assertEqual(self.scratch.runs()[-1]["argv"][-1], url)
            self.assertEqual(len(self.scratch.runs()), n)
            if command["cmd"] == "resolve":
                query = parse_qs(urlsplit(url).query)["query"][0]
                self.assertEqual(urlsplit(query).hostname, "soundcloud.com", command)

    def test_cache_keeps_requests_apart_whatever_their_texts_hold(self):
        self.scratch.answer_entries(extractor_url("search", "a\nb"), [ENTRY])
        self.scratch.answer_entries(extractor_url("search", "a"), [dict(ENTRY, id="202")])
        self.svc.command({"cmd": "search", "query": "a\nb"})
        self.assertEqual(self.svc.event()["items"][0]["uri"], "soundcloud:tracks:101")
        self.svc.command({"cmd": "search", "query": "a", "id": "b\n"})
        self.assertEqual(self.svc.event()["items"][0]["uri"], "soundcloud:tracks:202")
        self.assertEqual(len(self.scratch.runs()), 2)

    def test_errors_carry_the_command(self):
        many = json.dumps({"entries": [{"id": str(i)} for i in range(21)]})
        self.scratch.answer(extractor_url("search", "many"), stdout=many)
        self.scratch.answer(extractor_url("search", "bad"), stdout="{} trailing")
        self.scratch.answer(extractor_url("search", "marker"),
                            stderr="ERROR: [velsoundcloud] VEL:query_invalid\n", exit=1)
        cases = [
            ({"cmd": "search", "offset": 30, "request_id": "p"}, "page_invalid"),
            ({"cmd": "resolve", "query": "http://soundcloud.com/a", "uri": 5}, "link_invalid"),
            ({"cmd": "resolve", "query": "https://me@soundcloud.com/a"}, "link_invalid"),
            ({"cmd": "playlist_tracks", "id": "soundcloud:tracks:1"}, "track_invalid"),
            ({"cmd": "search", "query": "q" * 501}, "query_invalid"),
            ({"cmd": "search", "query": "many"}, "response_too_large"),
            ({"cmd": "search", "query": "bad"}, "api_invalid_json"),
            ({"cmd": "search", "query": "marker", "stream_id": "s"}, "query_invalid"),
        ]
        for command, reason in cases:
            self.svc.command(command)
            line = self.svc.read_line()
            self.assertTrue(key_order_ok(line))
            self.assertEqual(json.loads(line), {
                "event": "error", "reason": reason, "operation": command["cmd"],
                "request_id": command.get("request_id"), "uri": command.get("uri"),
                "stream_id": command.get("stream_id")}, command)
        # Only the last three reached yt-dlp.
        self.assertEqual(len(self.scratch.runs()), 3)

    def test_newer_catalog_command_cancels_the_running_one(self):
        self.scratch.answer(extractor_url("search", "slow"), stdout='{"entries":[]}', sleep=30)
        self.scratch.answer(extractor_url("search_playlists", "fast"), stdout='{"entries":[]}')
        self.svc.command({"cmd": "search", "query": "slow", "request_id": "old"})
        runs = self.scratch.wait_for_runs(self.scratch.log, 1)
        self.svc.command({"cmd": "search_playlists", "query": "fast", "request_id": "new"})
        event = self.svc.event()
        self.assertEqual((event["event"], event["request_id"]), ("results", "new"))
        self.assertTrue(gone_within(runs[0]["pid"], 5))
        self.assertTrue(self.svc.no_event(1.0))
        # "stop" does not touch a catalog query.
        self.scratch.answer(extractor_url("search", "later"), stdout='{"entries":[]}', sleep=1)
        self.svc.command({"cmd": "search", "query": "later", "request_id": "kept"})
        self.svc.command({"cmd": "stop"})
        self.assertEqual(self.svc.event()["request_id"], "kept")


class SavedTracksTest(unittest.TestCase):
    def test_bookmarks_page_in_twenties(self):
        scratch = CatalogScratch()
        try:
            with open(scratch.file("bookmarks.json"), "w") as f:
                json.dump([{"uri": "soundcloud:tracks:%d" % i, "title": "t%d" % i} for i in range(45)], f)
            with Service(env=scratch.env()) as svc:
                svc.read_line()
                for offset, count, has_next in [(0, 20, True), (40, 5, False), (60, 0, False)]:
                    svc.command({"cmd": "saved_tracks", "offset": offset, "request_id": offset,
                                 "query": "ignored", "refresh": True})
                    event = svc.event()
                    self.assertEqual(event["event"], "results")
                    self.assertEqual(event["kind"], "saved_tracks")
                    self.assertNotIn("total", event)
                    self.assertEqual((len(event["items"]), event["next_offset"], event["has_next"],
                                      event["request_id"]), (count, offset + 20, has_next, offset))
                    if count:
                        self.assertEqual(event["items"][0], {"uri": "soundcloud:tracks:%d" % offset,
                                                             "title": "t%d" % offset})
                svc.command({"cmd": "saved_tracks", "offset": 10})
                self.assertEqual(svc.event()["reason"], "page_invalid")
            self.assertEqual(scratch.runs(), [])
        finally:
            scratch.cleanup()


if __name__ == "__main__":
    unittest.main()
