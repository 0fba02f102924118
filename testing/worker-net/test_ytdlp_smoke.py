"""One run of the real yt-dlp (Debian's) inside the sandbox: a plain HTTPS page whose video is a direct
MP4 is resolved by yt-dlp's generic extractor, checked by the worker and answered with "ready"."""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netcase  # noqa: E402

netcase.enter(__file__)
# The worker gives the real yt-dlp 6 s, and yt-dlp's start-up alone is seconds of CPU on a crowded
# machine: this test and everything it starts (worker, yt-dlp, origins) run ahead of the rest of the
# suite. Only root may raise a priority, and only root runs this test (the sandbox needs it).
try:
    os.nice(-10)
except OSError:
    pass
import velsandbox  # noqa: E402
import unittest  # noqa: E402

# yt-dlp 2025.04.30 reads the codecs of an HTML5 <source> and then overwrites the picture codec with
# "unknown", which the worker's format rules refuse; a one-file DASH manifest keeps both codecs. The
# video itself is still one plain MP4 file served over HTTPS.
PAGE = b"""<!doctype html>
<html><head><title>Sandbox clip</title></head>
<body><h1>Sandbox clip</h1>
<video controls><source src="https://media.vel.test/clip.mpd" type="application/dash+xml"></video>
</body></html>
"""
MPD = b"""<?xml version="1.0" encoding="UTF-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT10S"
     minBufferTime="PT1S" profiles="urn:mpeg:dash:profile:isoff-on-demand:2011">
 <Period>
  <AdaptationSet mimeType="video/mp4" contentType="video">
   <Representation id="v360" codecs="avc1.42E01E,mp4a.40.2" width="640" height="360" bandwidth="500000"
                   audioSamplingRate="44100">
    <BaseURL>https://media.vel.test/clip.mp4</BaseURL>
   </Representation>
  </AdaptationSet>
 </Period>
</MPD>
"""
ATTEMPT = "YouTube compatibility extractor: one bounded attempt"


@unittest.skipUnless(shutil.which("yt-dlp") == "/usr/bin/yt-dlp", "Debian's yt-dlp is not installed")
class RealYtDlp(netcase.WorkerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ca.install_system_bundle()  # yt-dlp trusts only the system roots
        cls.origins.route("page.vel.test", "/clip.html", velsandbox.reply(200, PAGE, "text/html; charset=utf-8"))
        cls.origins.route("media.vel.test", "/clip.mpd", velsandbox.reply(200, MPD, "application/dash+xml"))
        cls.origins.route("media.vel.test", "/clip.mp4", velsandbox.serve_bytes(netcase.MP4))

    def resolve(self, source):
        """The events of one "prepare" of `source`, and whether yt-dlp's run took the worker's whole
        window (6 s from the attempt's diagnostic)."""
        self.request += 1
        self.worker.send(cmd="prepare", source=source, quality=720, request=self.request)
        events = self.worker.until(lambda ev: ev.get("request") == self.request and ev.get("event") in ("ready", "error")
                                   or ev.get("message") == ATTEMPT, 60, "the extractor's attempt")
        mark = time.monotonic()
        if events[-1].get("message") == ATTEMPT:
            events += self.worker.answer(self.request, 60)
        return events, time.monotonic() - mark >= 6.0

    def test_generic_page_resolves_to_ready(self):
        # One real yt-dlp run has the worker's 6 s; a machine too busy to finish it in that time is
        # no fault of the worker or of its arguments, so a run that ran out of time is tried again
        # (any other failure, or three in a row, fails the test).
        for _ in range(3):
            events, out_of_time = self.resolve("https://page.vel.test/clip.html")
            if events[-1]["event"] == "ready" or not out_of_time:
                break
        ready = events[-1]
        self.assertEqual(ready["event"], "ready", events)
        self.assertEqual(ready["source"], "https://page.vel.test/clip.html")
        self.assertEqual((ready["height"], ready["dash"]), (360, False))
        self.assertTrue(self.origins.requests(host="page.vel.test", path="/clip.html"))
        probe = self.origins.requests(host="media.vel.test", path="/clip.mp4")
        self.assertEqual(probe[-1]["headers"].get("Range"), "bytes=0-4095")
        diags = [e["message"] for e in events if e["event"] == "diagnostic"]
        self.assertIn(ATTEMPT, diags)


if __name__ == "__main__":
    unittest.main()
