"""Real timers: a player that says it plays while its position stands still fails 30 s after the
position last moved."""

import sys
import time
import unittest

import sessioncase
from sessioncase import SessionCase

sessioncase.enter(__file__)


class StallTest(SessionCase):
    def test_stalled_for_30_seconds(self):
        self.start_worker(VEL_STANDIN_STALL_AFTER_MS=1000, VEL_STANDIN_DURATION_MS=600000)
        r = self.start()
        self.wait_event("playing", r)
        last = self.wait_state(lambda ev: ev["position_ms"] == 1000, 5)
        stalled_at = time.monotonic()
        self.assertTrue(last["playing"])
        got = self.until(lambda ev: ev["event"] in ("error", "ended"), 40)
        took = time.monotonic() - stalled_at
        self.assertEqual(got[-1], {"event": "error", "code": "stream_unavailable", "request": r,
                                   "message": "Video stalled; returning to music"})
        self.assertFalse([ev for ev in got if ev["event"] == "state"], "no state while nothing changes")
        self.assertGreaterEqual(took, 29.5)
        self.assertLess(took, 32.0)
        self.assertSessionGone(timeout=3)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
