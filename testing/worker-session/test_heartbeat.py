"""Real timers: a shim that does not load writes no status file; the session fails on the first tick
after 12 s, and the dynamic loader's complaint reaches the host as a diagnostic. A status "file" that
is a FIFO counts as no status: it never holds up the session."""

import os
import sys
import time
import unittest

import sessioncase
from sessioncase import SessionCase

sessioncase.enter(__file__)


class HeartbeatTest(SessionCase):
    def break_shim(self):
        self.replace_program("libvel-mv.so", "not a shared library\n")

    def test_no_status_file_within_12_seconds(self):
        self.break_shim()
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

    def test_a_status_fifo_reads_as_no_status(self):
        self.break_shim()
        self.start_worker()
        r = self.start()
        end = time.monotonic() + 10
        while not self.session_dirs():
            self.assertLess(time.monotonic(), end, "no session directory")
            time.sleep(0.01)
        os.mkfifo(os.path.join(self.session_dirs()[0], "status"))
        got = self.until(lambda ev: ev["event"] in ("error", "playing"), 30)
        self.assertEqual(got[-1], {"event": "error", "code": "stream_unavailable", "request": r,
                                   "message": "MV shim did not load (no startup heartbeat); inspect MV diagnostics"})
        self.assertSessionGone(timeout=3)
        self.wait_event("stopped", self.send("stop"), 5)
        self.worker.send(cmd="quit")
        self.assertEqual(self.worker.wait(5), 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
