"""The staged end of the player: "quit" on its input; if it still runs 600 ms later SIGTERM to its
process group; 600 ms after that SIGKILL. "stop" answers once the player is gone and the session
directory removed. Whatever the player leaves running in its process group ends with the session,
however the session ends."""

import os
import signal
import sys
import time
import unittest

import sessioncase
import velsandbox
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
        self.assertEqual(w.wait(5), 0)
        self.assertEqual(self.roots(), [])
        self.assertNoPlayer()


# A player that forks a helper into its own process group and then ends: at once, or on "quit".
HELPER_PLAYER = """#!/bin/sh
sleep 3600 </dev/null >/dev/null 2>&1 &
echo $! > "$VEL_TEST_HELPER_PID.tmp" && mv "$VEL_TEST_HELPER_PID.tmp" "$VEL_TEST_HELPER_PID"
[ "$VEL_TEST_PLAYER_EXIT" = 1 ] && exit 0
while read -r line; do [ "$line" = quit ] && exit 0; done
"""


class HelperTest(SessionCase):
    def setUp(self):
        super().setUp()
        self.replace_program("tplayerdemo", HELPER_PLAYER)
        self.helper_file = os.path.join(self.tmp, "helper.pid")

    def helper(self, timeout=10.0):
        end = time.monotonic() + timeout
        while not os.path.exists(self.helper_file):
            self.assertLess(time.monotonic(), end, "the player never started its helper")
            time.sleep(0.02)
        with open(self.helper_file) as f:
            return int(f.read())

    def test_helpers_end_with_the_session(self):
        def exits_by_itself(w, r):
            got = self.until(lambda ev: ev["event"] == "error" and ev["request"] == r, 10)
            self.assertEqual(got[-1]["message"], "Video decoder stopped before speaker audio and picture became ready")

        def stop(w, r):
            self.wait_event("stopped", self.send("stop"), 5)

        def quit(w, r):
            w.send(cmd="quit")
            self.assertEqual(w.wait(5), 0)

        def sigterm(w, r):
            w.signal(signal.SIGTERM)
            self.assertEqual(w.wait(5), 0)

        for end, knobs in ((exits_by_itself, {"VEL_TEST_PLAYER_EXIT": 1}), (stop, {}), (quit, {}), (sigterm, {})):
            with self.subTest(end.__name__):
                if os.path.exists(self.helper_file):
                    os.remove(self.helper_file)
                w = self.start_worker(VEL_TEST_HELPER_PID=self.helper_file, **knobs)
                r = self.start()
                helper = self.helper()
                end(w, r)
                self.assertTrue(velsandbox.gone_within(helper, 3), "the helper outlived the session")
                self.assertSessionGone(timeout=3)
                w.close()
                self.worker = None


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
