#!/usr/bin/env python3
"""Seeks: near ones served from the packets in memory without a request, far ones over the network
with stale packets discarded; the first picture after each seek is the landing's."""
import unittest

from tubetest import RangeServer, TubeCase, av_diffs_ms, p95, run_host

FRAME_MS = 1000 / 30


def first_frame_after(trace, t):
    for p in trace.paints():
        if p["t"] > t and p.get("frame", -1) >= 0:
            return p["frame"]
    return None


class SeekTest(TubeCase):
    fixtures = ("num30.mp4", "num30_video.mp4", "num30_audio.m4a", "num.ts")
    serve = True

    def action_time(self, trace, name, arg):
        return [a["t"] for a in trace.kind("action") if a["name"] == name and a["arg"] == arg][0]

    def test_separate_urls_near_and_far(self):
        srv = self.srv
        srv.clear()
        t = run_host(["--video-url=" + srv.url("num30_video.mp4"), "--audio-url=" + srv.url("num30_audio.m4a"),
                      "--paint", "--frame-bits=10", "--poll=100", "--run=11",
                      "--script=0:open;3:seek 1.0;5:seek 25;7.5:seek 26.0;8.0:seek 26.9"])
        logs = t.logs()
        seeks = [l for l in logs if l.startswith("seek ") and "->" in l]
        self.assertEqual(len(seeks), 4, logs)
        self.assertIn("from buffer", seeks[0])
        self.assertIn("network", seeks[1])
        self.assertIn("from buffer", seeks[2])
        self.assertIn("from buffer", seeks[3])
        # Landing pictures: keyframes at whole seconds. Half a second after landing at 26, the last
        # keyframe before 26.9 lies within half a second of the position, so that seek lands on the
        # target itself.
        self.assertEqual(first_frame_after(t, self.action_time(t, "seek", "1.0")), 30)
        self.assertEqual(first_frame_after(t, self.action_time(t, "seek", "25")), 750)
        self.assertEqual(first_frame_after(t, self.action_time(t, "seek", "26.0")), 780)
        self.assertEqual(first_frame_after(t, self.action_time(t, "seek", "26.9")), 807)
        # The far seek asked the video file again from inside, and had the audio demuxer seek 6.5 s
        # earlier (the small audio file may still hold that in its read buffer: no request needed).
        requests = srv.requests()
        video = [r["range"] for r in requests if r["path"] == "/num30_video.mp4"]
        audio = [r["range"] for r in requests if r["path"] == "/num30_audio.m4a"]
        self.assertEqual(len(video), 2, video)
        self.assertIn(len(audio), (1, 2), audio)
        self.assertNotEqual(video[1], "bytes=0-10485759")
        self.assertIn("seek to 25.00: ok", logs)
        self.assertIn("seek to 18.50: ok", logs)
        self.assertTrue(any(l.startswith("seek lands at 25.00") for l in logs), logs)
        # Playing after each landing keeps the picture on the clock.
        self.assertLessEqual(p95(av_diffs_ms(t)), FRAME_MS)

    def test_seek_bounds_and_ignored_seeks(self):
        clip = "--local-video=" + self.fx.path("num30.mp4")
        t = run_host([clip, "--paint", "--frame-bits=10", "--run=6",
                      "--script=0:open;0:seek 5;2:seek 99;4:seek -3"])
        seeks = [l for l in t.logs() if l.startswith("seek ") and "->" in l]
        # The seek while opening is ignored; beyond the end goes to duration - 1; negative to 0.
        self.assertEqual(len(seeks), 2, t.logs())
        self.assertIn("-> 29.0", seeks[0])
        self.assertIn("-> 0.0", seeks[1])
        self.assertEqual(first_frame_after(t, self.action_time(t, "seek", "-3")), 0)

    def test_targets_that_are_no_number_are_ignored(self):
        # With a known duration an infinite target would otherwise be cut to the last second; with an
        # unknown one it would become the position itself.
        for name, duration in (("clip.mp4", 8.0), ("unknown_length.mkv", 0)):
            with self.subTest(name):
                t = run_host(["--local-video=" + self.fx.path(name), "--run=30", "--poll=100",
                              "--script=0:open;@1:seek inf;@1.2:seek -inf;@1.4:seek nan;@1.6:until 3"])
                self.assertFalse([l for l in t.logs() if l.startswith("seek")], t.logs())
                # A status whose position is no finite number is not valid JSON: every one must parse.
                after = t.spans("seek")[2]
                self.assertTrue(after, t.logs())
                self.assertEqual(t.last()["duration"], duration)
                self.assertEqual(t.last()["state"], 3, t.logs())
                self.assertTrue(1 <= t.last()["position"] <= 3.5, t.last())

    def test_positions_count_from_the_sources_start(self):
        # The MPEG-TS clip's time stamps start at 1.4 s. Its positions run from 0 to its duration, and
        # seeks (with their clamp to the last second) are positions too.
        t = run_host(["--local-video=" + self.fx.path("num.ts"), "--paint", "--frame-bits=10", "--run=12",
                      "--until-state=5", "--script=0:open;1.5:seek 3.5;3:seek 99"])
        self.assertEqual(t.last()["state"], 5, t.logs())
        duration = t.last()["duration"]
        self.assertAlmostEqual(duration, 6.02, delta=0.05)
        self.assertEqual(first_frame_after(t, self.action_time(t, "seek", "3.5")), 90)
        self.assertEqual(first_frame_after(t, self.action_time(t, "seek", "99")), 150)
        positions = [s["position"] for s in t.statuses()]
        self.assertLessEqual(max(positions), duration)
        self.assertGreater(max(positions), duration - 0.5)
        self.assertLess(min(s["position"] for s in t.statuses() if s["state"] == 3), 0.5)

    def test_live_sessions_do_not_seek(self):
        t = run_host(["--local-video=" + self.fx.path("num30.mp4"), "--live", "--run=4", "--script=0:open;3:seek 20"])
        self.assertFalse([l for l in t.logs() if "->" in l])
        self.assertEqual(t.last()["state"], 3)
        self.assertLess(t.last()["position"], 5)


if __name__ == "__main__":
    unittest.main()
