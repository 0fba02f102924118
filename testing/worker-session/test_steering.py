"""Steering a session whose player reports its position: each command becomes a new control line in
the session directory, and the shim applies it to the stand-in player."""

import os
import sys
import unittest

import sessioncase
from sessioncase import SessionCase

sessioncase.enter(__file__)


class SteeringTest(SessionCase):
    def test_commands_reach_the_player_through_the_control_file(self):
        self.start_worker()
        r = self.start(volume=55, x=0, y=0, w=1024, h=768)
        self.wait_event("playing", r)
        (d,) = self.session_dirs()
        self.assertFalse(os.path.exists(os.path.join(d, "control")), "no control line before any command")

        p = self.send("pause")
        self.wait_control("1 state 1 55 0 0 1024 768 0 0 0\n")
        self.wait_trace("TPlayerPause")
        paused = self.wait_state(lambda ev: not ev["playing"], 3)
        self.assertTrue(paused["paused"])
        self.assertEqual(paused["request"], r)

        self.send("resume")
        self.wait_trace("TPlayerStart", count=2)
        self.wait_state(lambda ev: ev["playing"], 3)

        self.send("volume", volume=75)
        self.wait_trace("TPlayerSetVolume 30 -> 0")

        self.send("seek", position_ms=20000)
        self.wait_control("4 state 0 75 0 0 1024 768 1 20000 0\n")
        self.wait_trace("TPlayerSeekTo 20000")
        self.wait_state(lambda ev: ev["position_ms"] >= 20000, 3)

        self.send("layout", x=64, y=80, w=896, h=504)
        self.send("hide")
        self.wait_control("6 state 0 75 64 80 896 504 1 20000 1\n")
        self.wait_trace("disp_ioctl req=0x47 screen=0 count=1 | ch=0 en=0")
        self.send("show")
        self.wait_control("7 state 0 75 64 80 896 504 1 20000 0\n")
        # Nothing but "state" answers the steering commands.
        got = self.worker.quiet_for(0.5)
        self.assertFalse([ev for ev in got if ev["event"] != "state"], got)
        self.assertNotIn(p, [ev["request"] for ev in got])

    def test_a_session_started_paused_and_hidden_gets_its_first_lines_after_playing(self):
        self.start_worker()
        r = self.start(volume=30, paused=True, hidden=1)
        playing = self.wait_event("playing", r)
        self.assertTrue(playing["paused"])
        self.assertFalse(playing["clock_estimated"])
        self.wait_trace("TPlayerPause")
        self.wait_control("2 state 1 30 0 0 1024 768 0 0 1\n")
        self.wait_state(lambda ev: not ev["playing"] and ev["paused"], 3)

    def test_steering_without_a_session(self):
        self.start_worker()
        for name in ("pause", "resume", "volume", "layout", "show", "hide", "seek"):
            r = self.send(name)
            self.assertEqual(self.worker.next(3), {"event": "error", "code": "stream_unavailable",
                                                   "message": "No active MV", "request": r})


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
