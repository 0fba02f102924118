"""The staged end of the player: "quit" on its input; if it still runs 600 ms later SIGTERM to its
process group; 600 ms after that SIGKILL. "stop" answers once the player is gone and the session
directory removed."""

import sys
import time
import unittest

import sessioncase
from sessioncase import SessionCase, player_processes

sessioncase.enter(__file__)


class ShutdownTest(SessionCase):
    def stop_after_playing(self, **knobs):
        """Seconds from "stop" to "stopped" for a player with `knobs`."""
        self.start_worker(**knobs)
        self.wait_event("playing", self.start())
        self.assertEqual(len(player_processes()), 1)
        began = time.monotonic()
        s = self.send("stop")
        self.wait_event("stopped", s, 5)
        took = time.monotonic() - began
        self.assertIn("demo stdin quit", self.trace("demo stdin"))
        self.assertSessionGone()
        return took

    def test_the_player_ends_in_stages(self):
        cases = [
            ({}, 0.0, 0.55),                                                   # "quit" is enough
            ({"VEL_STANDIN_IGNORE_QUIT": 1}, 0.55, 1.15),                     # SIGTERM 600 ms later
            ({"VEL_STANDIN_IGNORE_QUIT": 1, "VEL_STANDIN_IGNORE_SIGTERM": 1}, 1.15, 2.5),  # then SIGKILL
        ]
        for knobs, low, high in cases:
            with self.subTest(knobs=knobs):
                took = self.stop_after_playing(**knobs)
                self.assertGreaterEqual(took, low)
                self.assertLess(took, high)
                self.assertEqual(self.trace("demo shutdown"), [] if knobs else ["demo shutdown quit"])
                self.worker.close()
                self.worker = None
                open(self.trace_path, "w").close()

    def test_a_player_that_ignores_everything_still_ends_with_the_worker(self):
        w = self.start_worker(VEL_STANDIN_IGNORE_QUIT=1, VEL_STANDIN_IGNORE_SIGTERM=1)
        self.wait_event("playing", self.start())
        w.send(cmd="quit")
        self.assertEqual(w.proc.wait(5), 0)
        self.assertEqual(self.roots(), [])
        self.assertNoPlayer()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
