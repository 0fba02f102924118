"""A stock-player session from "start" to "stopped" or "ended", with the real shim in the stand-in
player: the events, the player's process, environment and descriptors, and what is left afterwards."""

import os
import signal
import stat
import sys
import time
import unittest

import sessioncase
from sessioncase import CLIP, SessionCase, built, player_processes

sessioncase.enter(__file__)

STATUS_KEYS = {"player_hook", "started", "position_ms", "duration_ms", "playing", "pcm_error", "pcm_written",
               "frame_seen", "width", "height"}


class PlayingTest(SessionCase):
    def test_playing_state_and_stop(self):
        self.start_worker()
        r = self.start(volume=55, x=0, y=0, w=1024, h=768)
        got = self.until(lambda ev: ev["event"] == "playing", 10)
        startup = [ev for ev in got if ev["event"] == "diagnostic"]
        self.assertTrue(startup)
        for ev in startup:
            self.assertEqual(ev["request"], r)
            self.assertRegex(ev["message"], r"^MV startup: hook=\S+ started=\S+ picture=\S+ pcm=\S+$")
        playing = got[-1]
        position = playing.pop("position_ms")
        self.assertGreaterEqual(position, 0)
        self.assertLess(position, 3000)
        self.assertEqual(playing, {"event": "playing", "height": 1080, "duration_ms": 30000, "usb_verified": False,
                                   "output": "speaker", "clock_estimated": False, "source": CLIP, "paused": False,
                                   "request": r})
        state = self.worker.next(2)
        self.assertEqual(state["event"], "state")
        self.assertEqual(set(state), STATUS_KEYS | {"event", "request", "height_requested", "paused"})
        self.assertEqual((state["position_ms"], state["height_requested"], state["duration_ms"], state["paused"],
                          state["request"], state["width"]), (position, 1080, 30000, False, r, 1920))
        later = self.wait_state(lambda ev: ev["position_ms"] >= position + 500, 5)
        self.assertTrue(later["playing"])

        # The player: its argument, its own process group, the shim as descriptor 3, the environment.
        procs = player_processes()
        self.assertEqual(len(procs), 1, procs)
        pid, argv = next(iter(procs.items()))
        self.assertEqual(argv, ["bin/tg5040/tplayerdemo", CLIP])
        self.assertEqual(os.getpgid(pid), pid)
        self.assertEqual(os.path.realpath("/proc/%d/fd/3" % pid), os.path.realpath(built.path("libvel-mv.so")))
        # Nothing else of the worker's: no pipe, socket or event descriptor beyond 0, 1 and 2.
        fds = {int(n): os.readlink("/proc/%d/fd/%s" % (pid, n)) for n in os.listdir("/proc/%d/fd" % pid)}
        leaked = {n: t for n, t in fds.items() if n > 2 and t.startswith(("pipe:", "socket:", "anon_inode:"))}
        self.assertEqual(leaked, {})
        self.assertTrue(fds[0].startswith("pipe:") and fds[1].startswith("pipe:") and fds[2].startswith("pipe:"), fds)
        with open("/proc/%d/environ" % pid, "rb") as f:
            env = dict(e.decode().split("=", 1) for e in f.read().split(b"\0") if e)
        dirs = self.session_dirs()
        self.assertEqual(len(dirs), 1)
        self.assertEqual(stat.S_IMODE(os.stat(dirs[0]).st_mode), 0o700)
        for name, value in [("LD_PRELOAD", "/proc/self/fd/3"), ("VEL_MV_DIR", dirs[0]), ("VEL_MV_PCM", "speaker"),
                            ("SLATETUBE_PANEL_W", "1024"), ("SLATETUBE_PANEL_H", "768"), ("VEL_MV_VOLUME", "55"),
                            ("VEL_MV_RECT", "0 0 1024 768"), ("HOME", self.home)]:
            self.assertEqual(env.get(name), value, name)
        with open("/proc/%d/status" % pid) as f:
            fields = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
        self.assertEqual(int(fields["SigBlk"], 16), 0, "the player starts with no signal blocked")
        # The shim gave the player the start volume before it started.
        calls = self.trace("TPlayerSetVolume") + self.trace("TPlayerStart")
        self.assertIn("TPlayerSetVolume 22 -> 0", calls)

        s = self.send("stop")
        self.wait_event("stopped", s, 5)
        self.assertIn("demo stdin quit", self.trace("demo stdin"))
        self.assertIn("demo shutdown quit", self.trace("demo shutdown"))
        self.assertSessionGone()
        self.assertEqual(len(self.roots()), 1)

    def test_ended_at_the_end_and_steering_afterwards(self):
        self.start_worker(VEL_STANDIN_DURATION_MS=1500)
        r = self.start()
        self.wait_event("playing", r)
        got = self.until(lambda ev: ev["event"] == "ended", 8)
        self.assertEqual(got[-1], {"event": "ended", "request": r})
        last = [ev for ev in got if ev["event"] == "state"][-1]
        self.assertEqual((last["position_ms"], last["playing"], last["paused"]), (1500, False, True))
        # The session cleaned up after itself: the player got "quit", its directory is gone ...
        self.wait_trace("demo shutdown quit")
        self.assertSessionGone(timeout=3)
        # ... but it stays the current session, so steering meets its missing directory.
        p = self.send("pause")
        err = self.wait_event("error", p, 3)
        self.assertEqual(err["code"], "stream_unavailable")
        self.assertRegex(err["message"], r"^open .*/session-[^/]+/control\.tmp: no such file or directory$")
        s = self.send("stop")
        self.assertEqual(self.worker.next(3), {"event": "stopped", "request": s})

    def test_a_player_that_exits_after_playing_ends_the_session(self):
        self.start_worker(VEL_STANDIN_EXIT_AFTER_MS=1500, VEL_STANDIN_EXIT_CODE=3)
        r = self.start()
        self.wait_event("playing", r)
        got = self.until(lambda ev: ev["event"] in ("ended", "error"), 5)
        self.assertEqual(got[-1], {"event": "ended", "request": r})
        self.assertSessionGone(timeout=3)

    def test_a_new_start_ends_the_running_session(self):
        self.start_worker()
        first = self.start()
        self.wait_event("playing", first)
        second = self.start(volume=20)
        got = self.until(lambda ev: ev["event"] == "playing" and ev["request"] == second, 10)
        self.assertFalse([ev for ev in got if ev["event"] in ("error", "ended")], got)
        self.assertEqual(len(self.trace("demo shutdown quit")), 1)
        self.assertEqual(len(player_processes()), 1)
        self.assertEqual(len(self.session_dirs()), 1)
        # The start used the prepared video up.
        again = self.send("start", output="speaker")
        err = self.wait_event("error", again, 5)
        self.assertEqual(err["message"], "Prepare a video first")
        # The session that failed to start was not touched: it still plays.
        self.wait_state(lambda ev: ev["request"] == second, 3)

    def test_the_end_of_the_worker_ends_the_session(self):
        for how in ("eof", "sigterm"):
            with self.subTest(how=how):
                w = self.start_worker()
                self.wait_event("playing", self.start())
                if how == "eof":
                    w.close_input()
                else:
                    w.signal(signal.SIGTERM)
                self.assertEqual(w.wait(5), 0)
                self.assertEqual(self.roots(), [])
                self.assertNoPlayer()
                w.close()
                self.worker = None


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
