""""prepare" with source "auto" against a fake video site: progress stages, the confirmed official
video, the widened search with the music catalog, resolution fallbacks and the error codes."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import searchcase  # noqa: E402

searchcase.enter(__file__)
import velsandbox  # noqa: E402
import unittest  # noqa: E402

R = searchcase.renderer
VERIFIED = "BADGE_STYLE_TYPE_VERIFIED"
SONG = dict(title="Song (feat. Guest)", artist="Artist A, Other", duration_ms=200000, quality=720)
FIRST = "Artist A Song official music video"
PLAIN = "Artist A Song"


def stages(events):
    return [e["stage"] for e in events if e["event"] == "progress"]


def diagnostics(events):
    return [e["message"] for e in events if e["event"] == "diagnostic"]


class Auto(searchcase.SearchCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.install_standin(cls.cwd)

    def official(self, vid, title="Artist A - Song (Official Video)"):
        self.player.set(vid, searchcase.player_reply(vid, title))
        return R(vid, title, badge=VERIFIED)

    def test_official_video_is_confirmed_and_ready(self):
        self.api.set(FIRST, searchcase.api_reply([
            R("XXXXXXXXXX1", "Artist A - Song (Lyric Video)", badge=VERIFIED),
            self.official("AAAAAAAAAA1"),
        ]))
        events = self.prepare_auto(**SONG)
        ready = events[-1]
        self.assertEqual(ready, {"event": "ready", "request": self.request, "height": 360, "duration_ms": 200000,
                                 "dash": False, "source": "youtube:AAAAAAAAAA1",
                                 "video_title": "Artist A - Song (Official Video)", "channel": "Artist A",
                                 "channel_id": searchcase.CHANNEL, "official_match": True}, events)
        self.assertEqual(stages(events), ["search", "match", "resolve"])
        diag = diagnostics(events)
        self.assertIn("Official MV candidates=1; channel identity will be confirmed before playback", diag)
        self.assertEqual(diag[-1], "Official MV confirmed: video=AAAAAAAAAA1 channel=" + searchcase.CHANNEL)
        self.assertEqual(self.api_queries(), [FIRST])
        self.assertEqual(self.catalog_queries(), [])
        self.assertEqual(self.player_ids(), ["AAAAAAAAAA1"])
        # Every event of the lookup carries its request number; the confirmation comes after the
        # "resolve" stage.
        for e in events:
            self.assertEqual(e["request"], self.request, e)
        kinds = [e.get("stage") or e.get("message") for e in events]
        self.assertLess(kinds.index("resolve"), kinds.index(diag[-1]))

    def test_long_titles_answer_within_the_lookup_limit(self):
        # Fifteen entries whose titles end in 300 KB of publication labels: a 4.5 MB reply, under the
        # 5 MiB limit. The text rules are linear in a title, and stop with the lookup: an answer, of
        # whatever kind, comes by the 18 s limit.
        pad = " mv" * 100000
        items = [R("LONGTITLE%02d" % i, "Artist A - Song (Official Video)" + pad, badge=VERIFIED) for i in range(15)]
        self.api.set(FIRST, searchcase.api_reply(items))
        events = self.prepare_auto(timeout=25, **SONG)
        self.assertIn(events[-1]["event"], ("ready", "error"), events)

    def test_missing_metadata(self):
        for fields in [dict(SONG, artist=""), dict(SONG, title="(feat. X)"), {}]:
            events = self.prepare_auto(**fields)
            self.assertEqual(events, [{"event": "error", "code": "missing_metadata",
                                       "message": "Song title and artist metadata are required",
                                       "request": self.request}])
        self.assertEqual(self.api_queries(), [])

    def test_not_found(self):
        self.api.set(FIRST, searchcase.api_reply([R("XXXXXXXXXX1", "Artist A - Song (Lyrics)", badge=VERIFIED)]))
        self.api.set(PLAIN, searchcase.api_reply([R("XXXXXXXXXX2", "Artist A - Song (Live)", badge=VERIFIED)]))
        self.catalog.set(PLAIN, searchcase.catalog_reply([]))
        events = self.prepare_auto(**SONG)
        self.assertEqual(events[-1], {"event": "error", "code": "not_found", "message": "Video not found",
                                      "request": self.request}, events)
        self.assertEqual(stages(events), ["search"])
        self.assertEqual(sorted(self.api_queries()), sorted([FIRST, PLAIN]))
        self.assertEqual(self.catalog_queries(), [PLAIN])
        self.assertIn("YouTube Music catalog: official_video_entries=0 success=true", diagnostics(events))

        # The first search fails, the widened one works without an acceptable entry: still not found.
        self.api.set(FIRST, velsandbox.Response(500, [], b""))
        events = self.prepare_auto(**dict(SONG, title="Song"))
        self.assertEqual(events[-1]["code"], "not_found", events)

    def test_search_unavailable(self):
        events = self.prepare_auto(**SONG)
        self.assertEqual(events[-1], {"event": "error", "code": "search_unavailable",
                                      "message": "YouTube search unavailable", "request": self.request}, events)
        self.assertEqual(stages(events), ["search"])
        self.assertEqual(sorted(self.api_queries()), sorted([FIRST, PLAIN]))
        self.assertEqual(self.catalog_queries(), [PLAIN])
        self.assertEqual(sorted(self.page_queries()), sorted([FIRST, PLAIN]))

    def test_catalog_vouches_for_an_entry_without_label(self):
        self.api.set(FIRST, searchcase.api_reply([R("AAAAAAAAAA2", "Song", channel="Label Uploads",
                                                    channel_id="UClabellabellabellabel01", badge=VERIFIED)]))
        self.api.set(PLAIN, {"contents": []})
        self.catalog.set(PLAIN, searchcase.catalog_reply([searchcase.catalog_item("AAAAAAAAAA2", "Song")]))
        self.player.set("AAAAAAAAAA2", searchcase.player_reply("AAAAAAAAAA2", "Song", author="Label Uploads",
                                                               channel_id="UClabellabellabellabel01"))
        events = self.prepare_auto(**SONG)
        ready = events[-1]
        self.assertEqual(ready["event"], "ready", events)
        self.assertTrue(ready["official_match"])
        self.assertEqual(ready["source"], "youtube:AAAAAAAAAA2")
        self.assertIn("YouTube Music catalog: official_video_entries=1 success=true", diagnostics(events))
        (req,) = self.reqs(host="music.youtube.com", path="/youtubei/v1/search")
        self.assertEqual((req["headers"]["X-YouTube-Client-Name"], req["headers"]["X-YouTube-Client-Version"]),
                         ("67", "1.20261020.10.00"))
        self.assertEqual(req["headers"]["Origin"], "https://music.youtube.com")
        body = json.loads(req["body"])
        self.assertEqual(body["context"]["client"]["clientName"], "WEB_REMIX")
        self.assertEqual(body["params"], "EgWKAQIQAWoKEAkQBRAKEAMQBA%3D%3D")

        # The same lookup again: search and catalog answers come from the cache, without a diagnostic
        # from the catalog.
        events = self.prepare_auto(**SONG)
        self.assertEqual(events[-1]["event"], "ready", events)
        self.assertEqual(len(self.catalog_queries()), 1)
        self.assertNotIn("YouTube Music catalog: official_video_entries=1 success=true", diagnostics(events))

    def test_resolution_order_and_yt_dlp_once(self):
        entries = [R("AAAAAAAAAA%d" % i, "Artist A - Song (Official Video)", badge=VERIFIED) for i in (1, 2, 3)]
        self.api.set(FIRST, searchcase.api_reply(entries))
        self.player.set("AAAAAAAAAA3", searchcase.player_reply("AAAAAAAAAA3", "Artist A - Song (Official Video)"))
        events = self.prepare_auto(**SONG)
        self.assertEqual(events[-1]["event"], "ready", events)
        self.assertEqual(events[-1]["source"], "youtube:AAAAAAAAAA3")
        self.assertIn("Official MV candidates=3; channel identity will be confirmed before playback",
                      diagnostics(events))
        ids = self.player_ids()
        self.assertEqual(sorted(ids[:2]), ["AAAAAAAAAA1", "AAAAAAAAAA2"])
        self.assertEqual(ids[2:], ["AAAAAAAAAA3"])
        calls = self.standin_calls()
        self.assertEqual(len(calls), 1, calls)
        self.assertIn("https://www.youtube.com/watch?v=AAAAAAAAAA1", calls[0])
        # Steps after the parallel attempts send no confirmation diagnostic.
        self.assertFalse([d for d in diagnostics(events) if d.startswith("Official MV confirmed")])

    def test_stream_unavailable_when_identity_differs(self):
        self.api.set(FIRST, searchcase.api_reply([R("AAAAAAAAAA1", "Artist A - Song (Official Video)",
                                                    badge=VERIFIED)]))
        # The player data names another channel: the video is not confirmed.
        self.player.set("AAAAAAAAAA1", searchcase.player_reply("AAAAAAAAAA1", "Artist A - Song (Official Video)",
                                                               channel_id="UCotherotherotherother01"))
        events = self.prepare_auto(**SONG)
        self.assertEqual(events[-1], {"event": "error", "code": "stream_unavailable",
                                      "message": "Video stream unavailable", "request": self.request}, events)
        self.assertEqual(stages(events), ["search", "match", "resolve"])
        self.assertEqual(len(self.standin_calls()), 1)


if __name__ == "__main__":
    unittest.main()
