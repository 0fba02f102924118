#!/usr/bin/env python3
"""Falling behind: with video decoding slowed down by the harness, late pictures are dropped and
counted, and the clock keeps to the audio."""
import unittest

from tubetest import TubeCase, run_host


class DegradeTest(TubeCase):
    def test_slow_decoding_drops_pictures_and_the_clock_keeps_to_the_audio(self):
        # 100 ms a picture against 33 ms frames: the decoder falls far behind however busy the machine is.
        t = run_host(["--local-video=" + self.fx.path("num30.mp4"), "--paint", "--frame-bits=10", "--poll=200",
                      "--run=9", "--script=0:open;1:slow-decode 100"])
        logs = t.logs()
        self.assertTrue(any(l.startswith("video ") and l.endswith("behind: skipping to the next keyframe")
                            for l in logs), logs)
        last = t.last()
        self.assertEqual(last["state"], 3)
        self.assertGreater(last["dropped"], 10)
        self.assertFalse([l for l in logs if l.startswith("audio underruns=")], logs)
        playing = [s for s in t.statuses() if s["state"] == 3 and s["t"] > 2]
        # The clock keeps to the sound the device took, not to the wall clock: on a crowded machine the
        # dummy device itself may lag, and that must not count against the engine. A clock that waited
        # for the pictures would move at a third of the audio's pace or less.
        first, last_playing = playing[0], playing[-1]
        played = (last_playing["audio_us"] - first["audio_us"]) / 1e6
        self.assertGreater(played, 3.0, playing)
        rate = (last_playing["position"] - first["position"]) / played
        self.assertAlmostEqual(rate, 1.0, delta=0.04, msg=playing)
        # Pictures still come, though late: the shown frames keep moving forward.
        frames = [p["frame"] for p in t.paints() if p["t"] > 2]
        self.assertGreater(frames[-1], frames[0] + 60)

    def test_decoding_that_keeps_up_drops_nothing(self):
        # A picture is dropped only when it is late. On a crowded machine the host's own painting, or the
        # audio the clock follows, can stall for longer than a frame, and then a drop is right: such a
        # run (the host measures both) is no verdict and is run again, three times at most.
        for _ in range(3):
            t = run_host(["--local-video=" + self.fx.path("num.mp4"), "--paint", "--frame-bits=10", "--run=4"])
            done = t.done()
            if t.last()["dropped"] == 0 or (done["paint_gap_ms"] < 40 and done["position_step_ms"] < 40):
                break
        self.assertEqual(t.last()["dropped"], 0, done)


if __name__ == "__main__":
    unittest.main()
