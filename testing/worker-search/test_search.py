"""The "search" command against a fake video site: results, the results-page fallback, the cache,
refresh, query rules and the search's time limits."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import searchcase  # noqa: E402

searchcase.enter(__file__)
import velsandbox  # noqa: E402
import unittest  # noqa: E402

SEARCH_UA = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
             "Chrome/138.0.0.0 Safari/537.36")
R = searchcase.renderer


def diagnostics(events):
    return [e["message"] for e in events if e["event"] == "diagnostic"]


class Search(searchcase.SearchCase):
    def test_results_cache_and_refresh(self):
        self.api.set("Artist A Song", searchcase.api_reply([
            R("AAAAAAAAAA1", "Artist A - Song (Official Video)", badge="BADGE_STYLE_TYPE_VERIFIED_ARTIST"),
            R("AAAAAAAAAA2", "Song <live> & more", length="1:02:03", channel="Fan", channel_id="notachannel"),
        ], visitor="Vis1"))
        events = self.search(query="  Artist A Song \t")
        final = events[-1]
        self.assertEqual(final["event"], "results", events)
        self.assertEqual(final["items"], [
            {"channel_id": searchcase.CHANNEL, "artist_badge": True, "verified": True, "id": "AAAAAAAAAA1",
             "title": "Artist A - Song (Official Video)", "channel": "Artist A", "duration": "3:20",
             "source": "youtube:AAAAAAAAAA1"},
            {"id": "AAAAAAAAAA2", "title": "Song <live> & more", "channel": "Fan", "duration": "1:02:03",
             "source": "youtube:AAAAAAAAAA2"}])
        self.assertEqual([list(i) for i in final["items"]],
                         [["channel_id", "artist_badge", "verified", "id", "title", "channel", "duration", "source"],
                          ["id", "title", "channel", "duration", "source"]])
        diag = diagnostics(events)
        self.assertEqual(len(diag), 1, events)
        self.assertRegex(diag[0], r"^YouTube search: \d+ms results=2 success=true$")
        (req,) = self.reqs(host="www.youtube.com", path="/youtubei/v1/search")
        h = req["headers"]
        self.assertEqual(req["target"], "/youtubei/v1/search?prettyPrint=false")
        self.assertEqual((h["X-YouTube-Client-Name"], h["X-YouTube-Client-Version"], h["User-Agent"]),
                         ("1", "2.20260708.00.00", SEARCH_UA))
        self.assertNotIn("X-Goog-Visitor-Id", h)
        body = json.loads(req["body"])
        self.assertEqual(body, {"context": {"client": {"clientName": "WEB", "clientVersion": "2.20260708.00.00",
                                                       "hl": "vi", "gl": "VN"}},
                                "query": "Artist A Song", "params": "EgIQAQ%3D%3D"})

        # Another letter case within five minutes: the cache answers, without a request.
        events = self.search(query="ARTIST a song")
        self.assertEqual(events[-1]["items"], final["items"])
        self.assertEqual(diagnostics(events), ["YouTube search: cached results"])
        self.assertEqual(len(self.api_queries()), 1)

        # "refresh" drops the cached answer first; the new request sends the visitor id learned.
        events = self.search(query="artist A SONG", refresh=True)
        self.assertEqual(events[-1]["event"], "error", events)  # this text has no scripted reply
        reqs = self.reqs(host="www.youtube.com", path="/youtubei/v1/search")
        self.assertEqual(len(reqs), 2)
        self.assertEqual(reqs[1]["headers"]["X-Goog-Visitor-Id"], "Vis1")
        self.assertEqual(json.loads(reqs[1]["body"])["context"]["client"]["visitorData"], "Vis1")

    def test_results_page_after_an_api_failure(self):
        self.page.set("Artist B Song/é", searchcase.results_page(
            [R("BBBBBBBBBB%d" % i, "Title %d" % i) for i in range(5)]))
        events = self.search(query="Artist B Song/é")
        self.assertEqual(events[-1]["event"], "results", events)
        self.assertEqual([i["id"] for i in events[-1]["items"]], ["BBBBBBBBBB%d" % i for i in range(5)])
        self.assertRegex(diagnostics(events)[0], r"^YouTube search: \d+ms results=5 success=true$")
        (req,) = self.reqs(host="www.youtube.com", path="/results")
        self.assertEqual(req["target"], "/results?search_query=Artist+B+Song%2F%C3%A9&hl=vi")
        self.assertEqual(req["headers"]["Accept-Language"], "vi-VN,vi;q=0.9,en;q=0.8")
        self.assertEqual(req["headers"]["User-Agent"], SEARCH_UA)
        self.assertEqual(self.api_queries(), ["Artist B Song/é"])
        # The page's answer was cached.
        events = self.search(query="artist b song/é")
        self.assertEqual(len(events[-1]["items"]), 5)
        self.assertEqual(len(self.page_queries()), 1)

    def test_both_fail(self):
        self.page.set("Artist C Song", velsandbox.Response(503, [], b"busy"))
        for _ in range(2):  # a failure is never cached
            events = self.search(query="Artist C Song")
            self.assertEqual(events[-1], {"event": "error", "code": "search_unavailable",
                                          "message": "Video search unavailable; paste a link or choose SD video",
                                          "request": self.request})
            self.assertRegex(diagnostics(events)[0], r"^YouTube search: \d+ms results=0 success=false$")
        self.assertEqual(len(self.api_queries()), 2)
        self.assertEqual(len(self.page_queries()), 2)

        # An API reply in a layout the parser does not know, and a page over 5 MiB.
        self.api.set("Artist D Song", {"contents": [{"lockupViewModel": {}}], "x": {"messageRenderer": {}}})
        self.page.set("Artist D Song", b"<html>" + b" " * (5 * 1024 * 1024))
        events = self.search(query="Artist D Song")
        self.assertEqual(events[-1]["message"], "Search response exceeded limit", events)
        self.assertEqual(events[-1]["code"], "search_unavailable")

    def test_empty_answer_then_null_from_the_cache(self):
        self.api.set("Nobody Song", {"contents": {"x": [{"messageRenderer": {"text": {"simpleText": "No results"}}}]}})
        events = self.search(query="Nobody Song")
        self.assertEqual(events[-1]["items"], [], events)
        events = self.search(query="nobody song")
        self.assertIsNone(events[-1]["items"], events)
        self.assertIn('"items":null', json.dumps(events[-1], separators=(",", ":")))

    def test_query_rules(self):
        for query in ["a", "  b  ", "x" * 769]:
            events = self.search(query=query)
            self.assertEqual(events[-1], {"event": "error", "code": "search_unavailable",
                                          "message": "Enter artist and song title", "request": self.request})
        self.assertEqual(self.api_queries(), [])
        self.api.set("y" * 768, {"contents": []})
        events = self.search(query="y" * 768)
        self.assertEqual(events[-1]["items"], [], events)
        # Without a query, the song fields make one.
        self.api.set("Artist E Song", {"contents": []})
        events = self.search(title="Song (feat. X) [Explicit]", artist="Artist E & F")
        self.assertEqual(events[-1]["items"], [], events)
        self.assertEqual(self.api_queries()[-1], "Artist E Song")

    def test_cache_is_emptied_whole_when_full(self):
        for i in range(9):
            self.api.set("Query %d" % i, {"contents": []})
        for i in range(9):
            self.assertEqual(self.search(query="Query %d" % i)[-1]["items"], [])
        # The ninth answer emptied the cache before it was stored: the first is asked again, the
        # ninth still comes from the cache.
        self.assertIsNone(self.search(query="Query 8")[-1]["items"])
        self.assertEqual(self.search(query="Query 0")[-1]["items"], [])
        self.assertEqual(self.api_queries().count("Query 0"), 2)
        self.assertEqual(self.api_queries().count("Query 8"), 1)


class SearchTimeouts(searchcase.SearchCase):
    def test_api_limit_then_page_then_search_timeout(self):
        stall = velsandbox.stall()
        self.api.set("Slow Song", stall)
        self.page.set("Slow Song", stall)
        began = time.monotonic()
        events = self.search(query="Slow Song", timeout=30)
        took = time.monotonic() - began
        self.assertEqual(events[-1], {"event": "error", "code": "timeout", "message": "YouTube search timed out",
                                      "request": self.request})
        self.assertGreater(took, 9.5)
        self.assertLess(took, 13)
        (api,) = self.reqs(host="www.youtube.com", path="/youtubei/v1/search")
        (page,) = self.reqs(host="www.youtube.com", path="/results")
        self.assertAlmostEqual(page["time"] - api["time"], 8, delta=1)
        # The worker gave up both requests.
        self.origins.wait_for(lambda evs: len([e for e in evs if e["kind"] == "closed"
                                               and e["time"] >= self.since]) >= 2, timeout=5)

    def test_page_has_two_seconds(self):
        self.page.set("Page Song", velsandbox.stall())
        began = time.monotonic()
        events = self.search(query="Page Song", timeout=30)
        took = time.monotonic() - began
        self.assertEqual(events[-1]["code"], "search_unavailable", events)
        self.assertEqual(events[-1]["message"], "Network request timed out")
        self.assertLess(took, 5)


if __name__ == "__main__":
    unittest.main()
