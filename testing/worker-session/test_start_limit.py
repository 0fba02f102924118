"""Real timers: a player whose picture never shows fails 15 s after its start, with the last status
values in the message; the startup diagnostics tell its progress until then."""

import re
import sys
import time
import unittest

import sessioncase
from sessioncase import SessionCase

sessioncase.enter(__file__)


class StartLimitTest(SessionCase):
    def test_no_picture_within_15_seconds(self):
        self.start_worker(VEL_STANDIN_DISPLAY=0)
        began = time.monotonic()
        r = self.start()
        got = self.until(lambda ev: ev["event"] in ("error", "playing"), 20)
        took = time.monotonic() - began
        err = got[-1]
        self.assertEqual((err["event"], err["code"], err["request"]), ("error", "stream_unavailable", r))
        self.assertRegex(err["message"],
                         r"^MV startup incomplete: player_hook=true started=true picture=false audio=true position=\d+$")
        self.assertGreater(int(re.search(r"position=(\d+)", err["message"]).group(1)), 10000)
        self.assertGreaterEqual(took, 15.0)
        self.assertLess(took, 18.0)
        startup = [ev["message"] for ev in got if ev["event"] == "diagnostic"]
        self.assertEqual(startup[-1], "MV startup: hook=true started=true picture=false pcm=true")
        self.assertEqual(len(startup), len(set(startup)), "each startup text is sent once")
        self.assertSessionGone(timeout=3)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
