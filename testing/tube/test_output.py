#!/usr/bin/env python3
"""Switching the audio output between analog and USB, with the device calls replaced by the
harness: devices that fail at open or during a switch, and a stopped device."""
import unittest

from tubetest import TubeCase, run_host


class OutputTest(TubeCase):
    def run_clip(self, *args, run=5):
        return run_host(["--local-video=" + self.fx.path("num30.mp4"), "--poll=50", "--run=%g" % run, *args])

    def results(self, t):
        return [r["ok"] for r in t.kind("result")]

    def test_switch_usb_to_analog_and_back(self):
        t = self.run_clip("--mode=2", "--script=0:open;1.5:mode 1;3:mode 2")
        self.assertEqual(self.results(t), [True, True])
        logs = t.logs()
        self.assertEqual([l.split(":")[0] for l in logs if l.startswith("audio out")],
                         ["audio out USB DAC", "audio out analog", "audio out USB DAC"])
        self.assertIn("audio out USB DAC: 48000 Hz, F32 stereo, 1024 frames/buffer, latency estimate 123 ms", logs)
        outputs = [(s["t"], s["output"]) for s in t.statuses() if s["state"] == 3]
        self.assertTrue(any(o == 1 for tt, o in outputs if 2 < tt < 3))
        self.assertEqual(t.last()["output"], 2)
        self.assertEqual(t.last()["state"], 3)
        # The switch keeps the position: the clock goes back on the audio timeline afterwards, which
        # may differ by the two devices' latencies and one callback period.
        pos = [s["position"] for s in t.statuses() if s["state"] in (2, 3) and s["t"] > 1]
        self.assertTrue(all(b >= a - 0.08 for a, b in zip(pos, pos[1:])), pos)
        self.assertTrue(all(b <= a + 0.2 for a, b in zip(pos, pos[1:])), pos)

    def test_bad_modes_and_a_switch_that_still_runs(self):
        # The last switch is given room to finish on a busy machine; the clip lasts 30 s.
        t = self.run_clip("--script=0:open;1:mode 3;1.5:open-delay 800;1.6:mode 2;1.7:mode 1;3:mode 1", run=8)
        self.assertEqual(self.results(t), [False, True, False, True])
        # The device opens 800 ms after the switch to USB is asked for: until then the session switches.
        asked = [a["t"] for a in t.kind("action") if a["name"] == "mode"][1]
        switching = [s for s in t.statuses() if asked < s["t"] < asked + 0.7]
        self.assertTrue(switching and all(s["switching"] == 1 and s["state"] == 2 for s in switching), switching)
        self.assertEqual(t.last()["state"], 3)

    def test_usb_that_fails_at_open(self):
        t = self.run_clip("--mode=2", "--script=0:usb-fail 1;0:open", run=4)
        self.assertNotIn(6, t.states())
        self.assertEqual(t.last()["output"], 0)
        self.assertTrue(any(l.startswith("audio open failed (USB DAC): USB device unplugged (test)") for l in t.logs()))
        # Pictures go on by the tick clock without sound.
        self.assertEqual(t.last()["state"], 3)
        self.assertGreater(t.last()["position"], 2)

    def test_usb_that_fails_during_a_switch_then_analog_recovers(self):
        t = self.run_clip("--script=0:open;1.5:usb-fail 1;1.5:mode 2;3:mode 1")
        self.assertIn("USB output not ready; requesting analog recovery", t.logs())
        between = [s for s in t.statuses() if 1.7 < s["t"] < 3]
        self.assertTrue(between and all(s["output"] == 0 for s in between), between)
        self.assertNotIn(6, t.states())
        self.assertEqual((t.last()["state"], t.last()["output"]), (3, 1))

    def test_usb_switch_failure_while_paused_stays_paused(self):
        t = self.run_clip("--script=0:open;1:pause 1;1.5:usb-fail 1;1.5:mode 2", run=3)
        after = [s for s in t.statuses() if s["t"] > 1.7]
        self.assertEqual({s["state"] for s in after}, {4})
        self.assertEqual(after[-1]["output"], 0)

    def test_analog_switch_that_fails_is_an_error(self):
        t = self.run_clip("--script=0:open;1.5:analog-fail 1;1.5:mode 1", run=3)
        self.assertEqual((t.last()["state"], t.last()["message"]), (6, "Cannot open selected MV audio output"))

    def test_stopped_usb_device_reads_as_no_output(self):
        t = self.run_clip("--mode=2", "--script=0:open;2:device-stopped 1", run=3)
        before = [s for s in t.statuses() if 1 < s["t"] < 2 and s["audio_started"]]
        self.assertTrue(before and all(s["output"] == 2 for s in before))
        self.assertEqual(t.last()["output"], 0)


if __name__ == "__main__":
    unittest.main()
