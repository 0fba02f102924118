"""A stock player that reports no position: the worker switches to its estimated clock, steers the
player through its standard input as well as the control line, answers a seek with a notice, and ends
the session once the estimate passes the duration by 1 s."""

import sys
import time
import unittest

import sessioncase
from sessioncase import SessionCase

sessioncase.enter(__file__)

SWITCH = "Native clock unavailable; actual picture/PCM confirmed, using CedarX CLI and estimated clock"


class EstimatedClockTest(SessionCase):
    def test_estimated_clock_session(self):
        self.start_worker(VEL_STANDIN_NO_POSITION=1, VEL_STANDIN_DURATION_MS=2500)
        r = self.start(volume=55)
        got = self.until(lambda ev: ev["event"] == "playing", 10)
        switches = [ev for ev in got if ev["event"] == "diagnostic" and ev["message"] == SWITCH]
        self.assertEqual(switches, [{"event": "diagnostic", "message": SWITCH, "request": r}])
        playing = got[-1]
        self.assertEqual((playing["clock_estimated"], playing["position_ms"], playing["duration_ms"]), (True, 0, 2500))
        # The start volume goes to the player's own input, scaled to its 0..40, and into the control line.
        self.wait_trace("demo stdin set volume:22")
        self.wait_control("1 state 0 55 0 0 1024 768 0 0 0\n")
        state = self.wait_state(lambda ev: True, 2)
        self.assertEqual(state["position_ms"], -1, "the shim's own position stays in state")

        self.send("pause")
        self.wait_trace("demo stdin pause")
        self.wait_state(lambda ev: ev["paused"], 2)
        self.wait_control("2 state 1 55 0 0 1024 768 0 0 0\n")
        time.sleep(1.5)  # paused time does not count

        seek = self.send("seek", position_ms=1000)
        got = self.until(lambda ev: ev["event"] == "notice", 3)
        self.assertEqual(got[-1], {"event": "notice", "message": "This CedarX exposes no native seek for this stream",
                                   "request": seek})
        self.wait_control("2 state 1 55 0 0 1024 768 0 0 0\n")

        resumed = time.monotonic()
        self.send("resume")
        self.wait_trace("demo stdin play")
        got = self.until(lambda ev: ev["event"] in ("ended", "error"), 10)
        self.assertEqual(got[-1], {"event": "ended", "request": r})
        # Ended once the estimate reached 3.5 s: at least the 2 s or so left of it after the pause.
        self.assertGreater(time.monotonic() - resumed, 1.5)
        self.assertSessionGone(timeout=3)
        self.assertIn("demo stdin quit", self.trace("demo stdin"))

    def test_started_paused_and_hidden(self):
        self.start_worker(VEL_STANDIN_NO_POSITION=1)
        r = self.start(volume=100, paused=True, hidden=1)
        playing = self.wait_event("playing", r)
        self.assertEqual((playing["clock_estimated"], playing["paused"]), (True, True))
        self.wait_trace("demo stdin pause")
        self.assertEqual(self.trace("demo stdin"), ["demo stdin set volume:40", "demo stdin pause"])
        self.wait_control("3 state 1 100 0 0 1024 768 0 0 1\n")
        # Paused, the estimate stands still.
        positions = set()
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            ev = self.worker.next(0.2)
            if ev and ev["event"] == "state":
                positions.add(ev["position_ms"])
        self.assertLessEqual(len(positions), 1)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
