"""Real timers: a shim that does not load writes no status file; the session fails on the first tick
after 12 s, and the dynamic loader's complaint reaches the host as a diagnostic."""

import os
import sys
import time
import unittest

import sessioncase
from sessioncase import SessionCase

sessioncase.enter(__file__)


class HeartbeatTest(SessionCase):
    def test_no_status_file_within_12_seconds(self):
        shim = os.path.join(self.bindir, "libvel-mv.so")
        os.remove(shim)
        with open(shim, "w") as f:
            f.write("not a shared library\n")
        os.chmod(shim, 0o755)
        self.start_worker()
        began = time.monotonic()
        r = self.start()
        got = self.until(lambda ev: ev["event"] in ("error", "playing"), 20)
        took = time.monotonic() - began
        self.assertEqual(got[-1], {"event": "error", "code": "stream_unavailable", "request": r,
                                   "message": "MV shim did not load (no startup heartbeat); inspect MV diagnostics"})
        self.assertGreaterEqual(took, 12.0)
        self.assertLess(took, 14.0)
        loader = [ev["message"] for ev in got if ev["event"] == "diagnostic"]
        self.assertTrue(loader and all(m.startswith("CedarX: ") and "LD_PRELOAD" in m for m in loader), loader)
        self.assertSessionGone(timeout=3)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
