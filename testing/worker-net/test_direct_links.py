"""A direct ".mp4" link: the stream check over HTTPS and each of its failures, and the choice cache."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netcase  # noqa: E402

netcase.enter(__file__)
import velsandbox  # noqa: E402
import unittest  # noqa: E402

HLS = b"#EXTM3U\n#EXT-X-VERSION:3\n#EXTINF:4,\nseg0.ts\n"


class DirectLinks(netcase.WorkerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        o = cls.origins
        o.route("cdn.vel.test", "/clip.mp4", velsandbox.serve_bytes(netcase.MP4))
        o.route("cdn.vel.test", "/CAPS.MP4", velsandbox.serve_bytes(netcase.MP4))
        o.route("cdn.vel.test", "/whole.mp4", velsandbox.serve_bytes(netcase.MP4, honour_range=False))
        o.route("cdn.vel.test", "/forbidden.mp4", velsandbox.reply(403, b"denied", "text/plain"))
        o.route("cdn.vel.test", "/shifted.mp4", velsandbox.serve_bytes(netcase.MP4, range_offset=100))
        o.route("cdn.vel.test", "/playlist.mp4", velsandbox.reply(200, HLS, "application/vnd.apple.mpegURL"))
        o.route("cdn.vel.test", "/playlist-text.mp4", velsandbox.reply(200, b"\n  " + HLS, "text/plain"))
        o.route("cdn.vel.test", "/page.mp4", velsandbox.reply(200, b"<!doctype html><html>Not found</html>",
                                                              "text/html"))
        cls.install_standin(cls.cwd)  # so that a link handed to yt-dlp would show

    def test_ready_after_the_first_bytes(self):
        events = self.prepare("https://cdn.vel.test/clip.mp4?sig=1")
        ready = events[-1]
        self.assertEqual(ready["event"], "ready", events)
        self.assertEqual(ready["source"], "https://cdn.vel.test/clip.mp4?sig=1")
        self.assertEqual((ready["height"], ready["duration_ms"], ready["dash"]), (0, 0, False))
        self.assertEqual((ready["video_title"], ready["channel"], ready["channel_id"]), ("", "", ""))
        self.assertFalse(ready["official_match"])
        reqs = self.origins.requests(path="/clip.mp4")
        self.assertEqual(len(reqs), 1)
        h = reqs[0]["headers"]
        self.assertEqual(h.get("Range"), "bytes=0-4095")
        self.assertTrue(h.get("User-Agent", "").startswith("Mozilla/5.0 (X11; Linux aarch64)"))
        self.assertNotIn("Accept-Encoding", h)  # no gzip on a byte range

    def test_capital_extension_with_query_and_whole_file(self):
        for url in ("https://cdn.vel.test/CAPS.MP4?x=1", "https://cdn.vel.test/whole.mp4"):
            events = self.prepare(url)
            self.assertEqual(events[-1]["event"], "ready", events)

    def test_each_failure_has_its_own_message(self):
        cases = [
            ("forbidden.mp4", "Stream HTTP 403"),
            ("shifted.mp4", "Stream returned the wrong byte range"),
            ("playlist.mp4", "Playlist manifest is not a direct MP4 stream"),
            ("playlist-text.mp4", "HLS playlist was returned instead of MP4 bytes"),
            ("page.mp4", "Source returned invalid MP4 bytes"),
        ]
        for name, message in cases:
            with self.subTest(name):
                self.assertError(self.prepare("https://cdn.vel.test/" + name), message)

    def test_second_prepare_comes_from_the_cache(self):
        url = "https://cdn.vel.test/clip.mp4?cache=1"
        self.assertEqual(self.prepare(url)[-1]["event"], "ready")
        self.assertEqual(self.prepare(url)[-1]["event"], "ready")
        n = len([r for r in self.origins.requests(path="/clip.mp4") if r["target"].endswith("cache=1")])
        self.assertEqual(n, 1)
        self.assertEqual(self.prepare(url, quality=480)[-1]["event"], "ready")  # another cache entry
        n = len([r for r in self.origins.requests(path="/clip.mp4") if r["target"].endswith("cache=1")])
        self.assertEqual(n, 2)

    def test_refused_sources(self):
        cases = [
            ("http://cdn.vel.test/clip.mp4", "Use an HTTPS video link or a local SD file"),
            ("https://192.168.1.5/clip.mp4", "Use an HTTPS video link or a local SD file"),
            ("https://user@cdn.vel.test/clip.mp4", "Use an HTTPS video link or a local SD file"),
            ("youtube:abc", "Use an HTTPS video link or a local SD file"),
            # Hosts no URL may have: refused before any request, with or without ".mp4".
            ("https://cdn vel.test/clip.mp4", "Use an HTTPS video link or a local SD file"),
            ("https://cdn<vel>.test/clip.mp4", "Use an HTTPS video link or a local SD file"),
            ("https://cdn<vel>.test/watch?v=1", "Use an HTTPS video link or a local SD file"),
        ]
        for source, message in cases:
            with self.subTest(source):
                self.assertError(self.prepare(source), message)
        self.assertEqual(self.origins.events("connection", local="192.168.1.5"), [])
        self.assertEqual(self.standin_calls(), [])  # not even yt-dlp was asked


if __name__ == "__main__":
    unittest.main()
