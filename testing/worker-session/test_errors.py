"""Sessions that fail: the player or the shim missing, an output other than the speaker, a player
that exits before it plays (with its own failure line passed on as a diagnostic), a player that
cannot be started, and an audio route that cannot be opened."""

import os
import sys
import unittest

import sessioncase
from sessioncase import SessionCase, built

sessioncase.enter(__file__)


class ErrorsTest(SessionCase):
    def assertStartFails(self, message, **start):
        r = self.start(**start)
        got = self.until(lambda ev: ev["event"] in ("error", "playing"), 10)
        self.assertEqual(got[-1], {"event": "error", "code": "stream_unavailable", "message": message, "request": r})
        self.assertSessionGone(timeout=3)
        return got

    def test_checks_before_the_session(self):
        self.start_worker()
        self.assertStartFails("This test build uses the internal speaker only", output="usb")
        # The start used the prepared video up although it failed.
        r = self.send("start", output="speaker")
        self.assertEqual(self.wait_event("error", r)["message"], "Prepare a video first")

        # A shim file without an execute bit is not found.
        shim = os.path.join(self.bindir, "libvel-mv.so")
        os.remove(shim)
        with open(shim, "wb") as f:
            f.write(b"not executable")
        self.assertStartFails("CedarX tplayerdemo / MV shim unavailable on this ROM")
        os.remove(shim)
        os.symlink(built.path("libvel-mv.so"), shim)

        # A "start" ends the running session before its own checks.
        self.wait_event("playing", self.start())
        self.assertStartFails("This test build uses the internal speaker only", output="headphones")
        self.assertIn("demo shutdown quit", self.trace("demo shutdown"))

    def test_a_player_that_cannot_start(self):
        self.start_worker()
        self.replace_program("tplayerdemo", "no interpreter line: not a program\n")
        self.assertStartFails("Cannot start CedarX hardware player")

    def test_a_player_that_exits_before_playing(self):
        self.start_worker(VEL_STANDIN_EXIT_AFTER_MS=0, VEL_STANDIN_EXIT_CODE=1,
                          VEL_STANDIN_STDERR="  TPlayer: media open Failed (-2)\nsee https://cdn.example/v.mp4 error")
        got = self.assertStartFails("Video decoder stopped before speaker audio and picture became ready")
        got += self.worker.quiet_for(0.5)
        diagnostics = [ev["message"] for ev in got if ev["event"] == "diagnostic" and ev["message"].startswith("CedarX")]
        self.assertEqual(diagnostics, ["CedarX: TPlayer: media open Failed (-2)"])

    def test_an_audio_route_that_cannot_be_opened(self):
        os.remove(os.path.join(self.home, ".asoundrc"))  # no sound card here: ALSA's default cannot open
        self.start_worker()
        got = self.assertStartFails("CedarX could not open the speaker audio route")
        self.assertIn("CedarX: tplayerdemo: audio open failed: No such file or directory",
                      [ev.get("message") for ev in got + self.worker.quiet_for(0.3)])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
