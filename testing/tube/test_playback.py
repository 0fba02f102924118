#!/usr/bin/env python3
"""Playback from the three kinds of source to the end, the clock against real time, the picture due
at each moment, pause and gain as heard through SDL's disk driver."""
import os
import tempfile
import unittest

from tubetest import RangeServer, TubeCase, av_diffs_ms, p95, read_s16, run_host

FRAME_MS = 1000 / 30


class PlaybackTest(TubeCase):
    fixtures = ("num.mp4", "num_video.mp4", "num_audio.m4a")
    serve = True

    def play(self, source, *extra, run=12, env=None):
        return run_host([*source, "--paint", "--frame-bits=10", "--poll=100", "--run=%g" % run, *extra], env=env)

    def test_sources_play_to_the_end_in_step_with_real_time(self):
        srv = self.srv
        sources = {
            "local file": ["--local-video=" + self.fx.path("num.mp4")],
            "muxed URL": ["--single-url=" + srv.url("num.mp4")],
            "separate URLs": ["--video-url=" + srv.url("num_video.mp4"), "--audio-url=" + srv.url("num_audio.m4a")],
        }
        for name, source in sources.items():
            with self.subTest(name):
                t = self.play(source, "--until-state=5")
                self.assertStateReached(t, 3)
                self.assertEqual(t.last()["state"], 5, t.logs())
                self.assertEqual(t.states()[-1], 5)
                playing = [s for s in t.statuses() if s["state"] == 3]
                a, b = playing[2], playing[-2]
                rate = (b["position"] - a["position"]) / (b["t"] - a["t"])
                # The dummy driver runs a few percent fast; a crowded machine (the suite runs in
                # parallel) can make it lag a little. A wrong clock is off by far more.
                self.assertGreater(rate, 0.93, name)
                self.assertLess(rate, 1.07, name)
                diffs = av_diffs_ms(t)
                self.assertGreater(len(diffs), 100)
                self.assertLessEqual(p95(diffs), FRAME_MS, sorted(diffs)[-10:])
                self.assertEqual(t.last()["audio_started"], 1)
                self.assertGreater(t.last()["decoded"], 170)

    def test_pause_freezes_the_clock_and_silences_the_output(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "out.raw")
            t = self.play(["--local-video=" + self.fx.path("num.mp4")], "--script=0:open;2:pause 1;3.5:pause 0",
                          run=5, env={"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": out})
            paused = [s for s in t.statuses() if 2.1 < s["t"] < 3.5]
            self.assertTrue(paused)
            self.assertEqual({s["state"] for s in paused}, {4})
            self.assertEqual(len({s["position"] for s in paused}), 1, paused)
            self.assertEqual(t.last()["state"], 3)
            left = read_s16(out)
            # Inside the output: one run of silence about as long as the pause.
            start = next(i for i, v in enumerate(left) if v != 0)
            end = len(left) - next(i for i, v in enumerate(reversed(left)) if v != 0)
            longest, run = 0, 0
            for v in left[start:end]:
                run = run + 1 if v == 0 else 0
                longest = max(longest, run)
            self.assertGreater(longest / 48000, 1.3)
            self.assertLess(longest / 48000, 1.8)

    def test_half_gain_halves_the_samples_over_a_ramp(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "out.raw")
            self.play(["--local-video=" + self.fx.path("num.mp4")], "--script=0:open;2:gain 0.5", run=3.5,
                      env={"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": out})
            left = read_s16(out)
            start = next(i for i, v in enumerate(left) if v != 0)
            # Amplitude envelope: the peak within 60 frames either side (more than half a period).
            peaks = sorted(max(abs(v) for v in left[i:i + 240]) for i in range(start + 4800, start + 48000, 240))
            full = peaks[len(peaks) // 2]
            half_at = next(i for i in range(start + 4800, len(left)) if abs(left[i]) > 0 and
                           max(abs(v) for v in left[i - 60:i + 61]) <= full * 0.55)
            lo = half_at - 1000
            env = [max(abs(v) for v in left[i - 60:i + 61]) for i in range(lo, half_at + 1)]
            ramp_from = lo + next(k for k, e in enumerate(env) if e < full * 0.92)
            # The change is a ramp of 240 frames, not a jump and not a slow fade.
            self.assertGreater(half_at - ramp_from, 120, (full, env[::50]))
            self.assertLess(half_at - ramp_from, 330, (full, env[::50]))
            after = left[half_at + 200:half_at + 4800]
            self.assertAlmostEqual(max(abs(v) for v in after), full / 2, delta=full * 0.03)

    def test_gain_is_clamped_and_applies_at_once_before_sound(self):
        def peak_of(gain):
            with tempfile.TemporaryDirectory() as d:
                out = os.path.join(d, "out.raw")
                self.play(["--local-video=" + self.fx.path("num.mp4")], "--script=0:gain %s;0:open" % gain, run=2,
                          env={"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": out})
                left = read_s16(out)
                sound = [i for i, v in enumerate(left) if v != 0]
                if not sound:
                    return 0, 0
                start = sound[0]
                return max(abs(v) for v in left[start:start + 480]), max(abs(v) for v in left[start:])

        first, full = peak_of("1")
        self.assertGreater(full, 1000)
        for gain, expected in (("1.5", full), ("-0.2", 0), ("nan", 0), ("0.5", full / 2)):
            with self.subTest(gain=gain):
                start_peak, peak = peak_of(gain)
                self.assertAlmostEqual(peak, expected, delta=full * 0.03)
                if expected:
                    # Set before the first callback: no ramp, the first samples already have it.
                    self.assertAlmostEqual(start_peak, first * expected / full, delta=full * 0.03)

    def test_audio_whose_rate_changes_keeps_its_pitch_and_length(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "out.raw")
            t = self.play(["--local-video=" + self.fx.path("num.mp4"),
                           "--local-audio=" + self.fx.path("rate_change.aac")], "--until-state=5", run=10,
                          env={"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": out})
            self.assertEqual(t.last()["state"], 5)
            left = read_s16(out)
            sound = [i for i, v in enumerate(left) if v != 0]
            self.assertAlmostEqual((sound[-1] - sound[0]) / 48000, 6.07, delta=0.05)
            last_second = left[sound[-1] - 48000:sound[-1]]
            crossings = sum(1 for a, b in zip(last_second, last_second[1:]) if (a < 0) != (b < 0))
            self.assertAlmostEqual(crossings / 2, 440, delta=10)


if __name__ == "__main__":
    unittest.main()
