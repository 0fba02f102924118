"""The shim's start, player hooks and status line, inside the stand-in player."""

import os
import re
import time
import unittest

from shimharness import ShimTestCase, wait_for

HEARTBEAT = ('{"player_hook":false,"started":false,"position_ms":-1,"duration_ms":0,"playing":false,'
             '"pcm_error":0,"pcm_written":false,"frame_seen":false,"width":0,"height":0}\n')
STATUS_RE = re.compile(r'^\{"player_hook":(true|false),"started":(true|false),"position_ms":-?\d+,'
                       r'"duration_ms":-?\d+,"playing":(true|false),"pcm_error":-?\d+,"pcm_written":(true|false),'
                       r'"frame_seen":(true|false),"width":\d+,"height":\d+\}\n$')


class PlayerHooks(ShimTestCase):
    def test_heartbeat_before_create_then_started_playing_session(self):
        s = self.player(env={"VEL_STANDIN_CREATE_DELAY_MS": "1500", "VEL_STANDIN_DURATION_MS": "245000"})
        path = os.path.join(s.dir, "status")
        self.assertTrue(wait_for(lambda: os.path.exists(path), 2.0), "no heartbeat")
        with open(path) as f:
            self.assertEqual(f.read(), HEARTBEAT)
        self.assertEqual(s.calls("TPlayerCreate"), [], "heartbeat must come before create")

        st = s.wait_status(lambda st: st["playing"] and st["position_ms"] > 0 and st["pcm_written"]
                           and st["frame_seen"], timeout=6)
        self.assertTrue(st["player_hook"])
        self.assertTrue(st["started"])
        self.assertEqual(st["duration_ms"], 245000)
        self.assertEqual(st["pcm_error"], 0)
        self.assertEqual((st["width"], st["height"]), (1920, 1080))
        # The position follows the player's clock, and every rewrite is one whole line.
        first = st["position_ms"]
        for _ in range(10):
            with open(path) as f:
                self.assertRegex(f.read(), STATUS_RE)
            time.sleep(0.05)
        later = s.wait_status(lambda st: st["position_ms"] >= first + 400)
        self.assertLess(later["position_ms"], first + 3000)
        self.assertEqual(s.finish(), 0)

    def test_volume_from_environment_reaches_player_before_start(self):
        cases = [(None, 20), ("150", 40), ("-5", 0), ("55", 22), ("100", 40), ("loud", 20)]
        sessions = [(self.player(volume=v), want) for v, want in cases]
        for s, want in sessions:
            s.wait_trace("TPlayerStart")
            calls = [line for line in s.trace() if line.startswith(("TPlayerSetVolume", "TPlayerStart"))]
            self.assertEqual(calls[:2], ["TPlayerSetVolume %d -> 0" % want, "TPlayerStart -> 0"], s.proc.args)

    def test_rectangle_from_environment(self):
        cases = [
            ("63 81 897 505", (62, 80, 896, 504)),
            ("0 0 1024 768", (0, 96, 1024, 576)),
            ("0 0 31 100", (64, 80, 896, 504)),   # too narrow: the initial rectangle stays
            ("10 10 1020 100", (64, 80, 896, 504)),  # passes the panel edge
            ("1 2 3", (64, 80, 896, 504)),
        ]
        sessions = [(self.player(rect=r), want) for r, want in cases]
        for s, want in sessions:
            s.wait_trace("disp_ioctl")
            line = s.calls("disp_ioctl")[0]
            self.assertIn("ch=0 en=1 z=15 win=%d,%d,%d,%d " % want, line)

    def test_start_failure_reports_not_started(self):
        s = self.player(env={"VEL_STANDIN_START_FAIL": "1"})
        s.wait_trace("TPlayerStart")
        s.settle()
        st = s.status()
        self.assertEqual(st, {"player_hook": True, "started": False, "position_ms": -1, "duration_ms": 0,
                              "playing": False, "pcm_error": 0, "pcm_written": False, "frame_seen": False,
                              "width": 0, "height": 0})
        # Not started: no position or duration queries reach the player.
        self.assertEqual(s.calls("TPlayerGetCurrentPosition"), [])

    def test_player_without_position(self):
        s = self.player(env={"VEL_STANDIN_NO_POSITION": "1"})
        st = s.wait_status(lambda st: st["pcm_written"] and st["frame_seen"])
        self.assertEqual(st["position_ms"], -1)
        self.assertTrue(st["started"])
        self.assertTrue(st["playing"])
        self.assertEqual(st["duration_ms"], 30000)

    def test_null_create_is_passed_back(self):
        s = self.player(env={"VEL_STANDIN_CREATE_NULL": "1"})
        self.assertEqual(s.proc.wait(5), 1)
        self.assertIn("TPlayerCreate failed", s.output())
        st = s.status()
        self.assertTrue(st["player_hook"])
        self.assertFalse(st["started"])

    def test_destroy_stops_control_thread_and_keeps_last_status(self):
        s = self.player()
        s.wait_status(lambda st: st["position_ms"] > 200)
        begin = time.monotonic()
        self.assertEqual(s.finish(), 0)
        self.assertLess(time.monotonic() - begin, 2.0)
        st = s.status()
        self.assertTrue(st["player_hook"] and st["started"] and st["frame_seen"])
        trace = s.trace()
        self.assertIn("TPlayerDestroy -> 0", trace)
        # No control pass reached the player after it was destroyed.
        self.assertEqual(trace[trace.index("TPlayerDestroy -> 0") + 1:], [])

    def test_without_session_directory_hooks_still_work(self):
        s = self.player(mv_dir=False, volume=100)
        s.wait_trace("disp_ioctl")
        self.assertEqual(s.calls("TPlayerSetVolume")[0], "TPlayerSetVolume 40 -> 0")
        self.assertIn("z=15", s.calls("disp_ioctl")[0])
        self.assertEqual(os.listdir(s.dir), [])
        self.assertEqual(s.finish(), 0)


if __name__ == "__main__":
    unittest.main()
