#!/usr/bin/env python3
"""The engine's table, status without a session, hints before opening, the log rules and the opener
start-up failure."""
import socket
import unittest

from tubetest import TubeCase, run_host


class ApiTest(TubeCase):
    def test_table_and_status_without_session(self):
        t = run_host(["--script=0.3:end", "--run=1"])
        self.assertEqual(t.kind("table"), [{"k": "table", "ok": True}])
        first = t.statuses()[0]
        self.assertEqual(first["state"], 0)
        self.assertEqual(first["speed"], 1.0)
        for key, value in first.items():
            if key in ("k", "t", "state", "speed"):
                continue
            self.assertIn(value, (0, 0.0, ""), key)

    def test_height_hint_until_open(self):
        # A server that accepts but never answers keeps the session opening; closing it must not wait
        # for the network time-out.
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(4)
            url = "http://127.0.0.1:%d/v.mp4" % silent.getsockname()[1]
            t = run_host(["--single-url=" + url, "--height=1080", "--fps=25", "--tag=77",
                          "--script=0:open;1.5:quit", "--run=5"])
        s = [s for s in t.statuses() if s["state"] == 1]
        self.assertTrue(s, t.states())
        for st in s:
            self.assertEqual((st["width"], st["height"], st["fps"], st["tag"]), (1920, 1080, 25.0, 77))
            # Nothing is known of the streams yet: no reason to call the session audio only.
            self.assertEqual(st["audio_only"], 0)
        self.assertLess(t.done()["t"], 3.0)

    def test_audio_only_is_reported_only_for_a_source_without_picture(self):
        # A clip with a picture is never reported audio only, not even while it opens.
        t = run_host(["--local-video=" + self.fx.path("clip.mp4"), "--script=0:open", "--poll=1", "--run=1.5"])
        self.assertIn(1, t.states())
        self.assertEqual({s["audio_only"] for s in t.statuses()}, {0})
        # A sound file given as the video has none: its session is (and fails as the engine needs a picture).
        t = run_host(["--local-video=" + self.fx.path("audio.m4a"), "--script=0:open", "--run=3", "--until-state=6"])
        self.assertEqual((t.last()["state"], t.last()["audio_only"]), (6, 1), t.logs())

    def test_opened_stream_reports_its_own_size(self):
        t = run_host(["--local-video=" + self.fx.path("clip.mp4"), "--height=1080", "--script=0:open", "--run=2"])
        last = t.last()
        self.assertEqual((last["width"], last["height"]), (320, 180))
        self.assertEqual(last["video_codec"], "h264")
        self.assertEqual(last["audio_desc"], "aac 44 kHz")
        self.assertAlmostEqual(last["duration"], 8.0, delta=0.1)

    def test_log_never_carries_links_or_long_lines(self):
        # A missing URL makes the engine log its failures; none of those lines may carry the link.
        long_name = "x" * 600
        t = run_host(["--single-url=http://127.0.0.1:9/" + long_name, "--local-audio=/nonexistent/" + long_name,
                      "--script=0:open", "--run=3", "--until-state=6"])
        self.assertTrue(t.logs())
        for line in t.logs():
            self.assertNotIn("http://", line)
            self.assertNotIn("https://", line)
            self.assertLessEqual(len(line.encode()), 511)

    def test_open_that_cannot_start_its_thread_fails(self):
        t = run_host(["--local-video=" + self.fx.path("clip.mp4"), "--script=0:fail-threads 1;0:open",
                      "--run=2", "--until-state=6"])
        last = t.last()
        self.assertEqual(last["state"], 6)
        self.assertTrue(last["message"].startswith("Không mở được luồng ("), last["message"])

    def test_a_new_open_starts_from_a_clean_session(self):
        # A session that failed, then one paused after a seek: nothing of either reaches the next. The
        # second session is acted on once it plays, and the run ends as soon as the third one plays.
        t = run_host(["--local-video=" + self.fx.path("clip.mp4"), "--poll=10", "--run=30",
                      "--script=0:fail-threads 1;0:open;1:open;@0.5:pause 1;@0.6:seek 4;@1.2:open;@1.2:until 3"])
        spans = t.spans("open")
        self.assertEqual(len(spans), 3)
        self.assertEqual(spans[0][-1]["state"], 6)
        self.assertTrue(spans[0][-1]["message"])
        for span in spans[1:]:
            self.assertEqual({s["message"] for s in span}, {""})
            self.assertIn(3, [s["state"] for s in span])
        before, after = spans[1][-1], spans[2]
        self.assertEqual(before["state"], 4)
        self.assertGreaterEqual(before["position"], 3.5)
        # Not paused, not at the old position, counting pictures from 0 again.
        self.assertNotIn(4, [s["state"] for s in after])
        self.assertLess(max(s["position"] for s in after), 2.5)
        self.assertLess(after[0]["decoded"], before["decoded"])

if __name__ == "__main__":
    unittest.main()
