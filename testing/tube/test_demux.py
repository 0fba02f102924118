#!/usr/bin/env python3
"""Demuxing into bounded queues, start positions, live sessions and a second open."""
import math
import unittest

from tubetest import RangeServer, TubeCase, run_host


class DemuxTest(TubeCase):
    def test_queues_stop_sixteen_seconds_ahead_with_bounded_memory(self):
        srv = RangeServer(self.fx.dir)
        try:
            for args in (["--local-video=" + self.fx.path("long.mp4")], ["--single-url=" + srv.url("long.mp4")]):
                with self.subTest(args[0]):
                    t = run_host([*args, "--script=0:open", "--run=4"])
                    last = t.last()
                    self.assertEqual(last["state"], 3)
                    self.assertAlmostEqual(last["duration"], 180, delta=0.2)
                    # Both queues stop 16 s ahead of the position.
                    self.assertGreater(last["buffered"], 15.5)
                    self.assertLess(last["buffered"], 17.5)
                    print("peak RSS with a 180 s clip (%s): %d KiB" % (args[0].split("=")[0], t.done()["peak_rss_kib"]))
                    self.assertLess(t.done()["peak_rss_kib"], 200 * 1024)
        finally:
            srv.close()

    def test_start_position(self):
        clip = "--local-video=" + self.fx.path("clip.mp4")
        t = run_host([clip, "--start=5", "--script=0:open", "--run=2"])
        logs = t.logs()
        self.assertIn("seek to 5.00: ok", logs)
        lands = [l for l in logs if l.startswith("seek lands at ")]
        self.assertEqual(len(lands), 1, logs)
        landing = float(lands[0].split()[3])
        self.assertTrue(5 - 6.5 <= landing <= 5.01, lands)
        self.assertGreaterEqual(t.last()["position"], landing - 0.2)
        # At or below half a second there is no seek; the clock starts at the start.
        t = run_host([clip, "--start=0.3", "--script=0:open", "--run=1", "--poll=1"])
        self.assertFalse([l for l in t.logs() if l.startswith("seek")], t.logs())
        opening = [s for s in t.statuses() if s["state"] == 1]
        self.assertTrue(opening)
        # Before the start the clock stands at the start, less the output latency (147 ms).
        self.assertAlmostEqual(opening[-1]["position"], 0.3 - 0.147, delta=0.002)

    def test_start_is_clamped_like_a_seek_and_counted_from_the_sources_start(self):
        # clip, start, first picture shown (lowest, highest). Keyframes come every second; the MPEG-TS
        # clip's time stamps start at 1.4 s, yet its start is a position like any other (its demuxer
        # seeks near the target rather than to a keyframe, so the picture may be the next keyframe's).
        # A start beyond the end plays the last second.
        cases = [("num.ts", 3.5, (105, 120)), ("num.mp4", 100, (150, 150)), ("num.ts", 100, (150, 150))]
        for name, start, (lowest, highest) in cases:
            with self.subTest(name, start=start):
                t = run_host(["--local-video=" + self.fx.path(name), "--start=%g" % start, "--paint", "--frame-bits=10",
                              "--script=0:open", "--run=4", "--until-state=5"])
                frames = [p["frame"] for p in t.paints() if p.get("frame", -1) >= 0]
                self.assertTrue(frames, t.logs())
                self.assertTrue(lowest <= frames[0] <= highest, (frames[0], t.logs()))
                self.assertStateReached(t, 3)
                playing = [s["position"] for s in t.statuses() if s["state"] == 3]
                self.assertGreaterEqual(min(playing), min(start, 5) - 0.2)
                self.assertLessEqual(max(s["position"] for s in t.statuses()), t.last()["duration"])

    def test_a_start_that_is_no_number_counts_as_zero(self):
        # An infinite start would otherwise be cut to the last second of a known duration.
        for name, start in (("clip.mp4", "inf"), ("clip.mp4", "-inf"), ("clip.mp4", "nan"),
                            ("unknown_length.mkv", "inf")):
            with self.subTest(name, start=start):
                t = run_host(["--local-video=" + self.fx.path(name), "--start=" + start, "--script=0:open",
                              "--run=30", "--poll=50", "--until-state=3"])
                self.assertFalse([l for l in t.logs() if l.startswith("seek")], t.logs())
                self.assertStateReached(t, 3)
                playing = [s["position"] for s in t.statuses() if s["state"] == 3]
                self.assertLess(min(playing), 0.5, t.logs())
                self.assertLess(max(playing), 1.5, t.logs())

    def test_hints_that_are_no_number_tell_nothing(self):
        # A source of unknown length: an infinite duration hint would be its duration, an infinite
        # frame rate hint the rate reported while it opens. (A status line holding either does not
        # even parse as JSON, so the opening state would be missing.)
        for hint in ("inf", "-inf", "nan"):
            with self.subTest(hint=hint):
                t = run_host(["--local-video=" + self.fx.path("unknown_length.mkv"), "--duration-hint=" + hint,
                              "--fps=" + hint, "--script=0:open", "--run=30", "--poll=20", "--until-state=3"])
                self.assertIn(1, t.states(), t.logs())
                self.assertStateReached(t, 3)
                self.assertEqual({s["duration"] for s in t.statuses()}, {0}, t.logs())
                self.assertTrue(all(math.isfinite(s["fps"]) for s in t.statuses()), t.logs())

    def test_live_has_no_duration_and_no_start_seek(self):
        t = run_host(["--local-video=" + self.fx.path("clip.mp4"), "--live", "--start=5", "--duration-hint=99",
                      "--script=0:open", "--run=1.5"])
        self.assertEqual(t.last()["duration"], 0)
        self.assertEqual(t.last()["live"], 1)
        self.assertFalse([l for l in t.logs() if l.startswith("seek")])

    def test_duration_of_the_sources_wins_over_the_hint(self):
        t = run_host(["--local-video=" + self.fx.path("clip.mp4"), "--duration-hint=99", "--script=0:open",
                      "--run=1"])
        self.assertAlmostEqual(t.last()["duration"], 8.0, delta=0.1)

    def test_second_open_joins_the_first_session_and_keeps_the_device(self):
        t = run_host(["--local-video=" + self.fx.path("long.mp4"),
                      # Counted from the first "playing", so that each count sees a session that is up.
                      "--script=0:open;@0.3:threads;@0.5:open;@1.5:open;@4:threads;@4.5:quit", "--run=30"])
        logs = t.logs()
        self.assertEqual(sum(l.startswith("opened in") for l in logs), 3, logs)
        self.assertEqual(sum(l.startswith("audio out analog") for l in logs), 1, logs)
        self.assertEqual(t.last()["state"], 3)
        self.assertGreater(t.last()["buffered"], 15.5)
        # No thread of an earlier session is left behind, and none at all after quit.
        counts = [e["n"] for e in t.kind("threads")]
        self.assertEqual(counts[0], counts[1], counts)
        self.assertEqual(t.done()["threads"], 1)


if __name__ == "__main__":
    unittest.main()
