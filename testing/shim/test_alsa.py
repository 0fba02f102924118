"""ALSA route hooks against the real ALSA library: aplay and arecord with the shim preloaded, on
an ALSA configuration of the test's own (HOME/.asoundrc) whose "default" is a null device and whose
"plughw:CARD,DEV" is a null device that also records into HOME/pcm-CARD-DEV."""

import os
import shutil
import subprocess
import time
import unittest

from shimharness import LINGER, ShimTestCase

APLAY = shutil.which("aplay")
ARECORD = shutil.which("arecord")
RAW = ["-t", "raw", "-f", "S16_LE", "-c", "2", "-r", "44100"]
SECOND = b"\0" * (44100 * 4)


@unittest.skipUnless(APLAY and ARECORD, "aplay and arecord are needed")
class AlsaRoute(ShimTestCase):
    def tool(self, argv, pcm, plughw=True):
        # The linger helper keeps an exiting tool alive long enough for one more control pass.
        return self.session(argv, pcm=pcm, plughw=plughw, preload_extra=LINGER)

    def play(self, s):
        """Feeds a second of silence, waits for the status, then ends the input."""
        try:
            s.proc.stdin.write(SECOND)
            s.proc.stdin.flush()
        except BrokenPipeError:
            pass
        time.sleep(0.5)
        try:
            s.proc.stdin.close()
        except BrokenPipeError:
            pass
        return s.proc.wait(10)

    def test_playback_route_table(self):
        # route, device aplay asks for, extra aplay flags, plughw override present,
        # exit status, pcm_error, pcm_written, file the routed device wrote (or None)
        cases = [
            ("speaker", "plughw:3,0", [], True, 0, 0, True, None),
            ("speaker", "default", ["-M"], True, 0, 0, True, None),
            ("plughw:1,0", "default", [], True, 0, 0, True, "pcm-1-0"),
            ("plughw:2,3", "hw:7,7", ["-M"], True, 0, 0, True, "pcm-2-3"),
            # Refused by the hook: aplay sees -22, pcm_error stays as it was.
            ("hw:0,0", "default", [], True, 1, 0, False, None),
            (None, "default", [], True, 1, 0, False, None),
            ("Speaker", "default", [], True, 1, 0, False, None),
            # Passed to ALSA, which refuses: ALSA's own codes (the hook's refusals above leave 0).
            ("plughw:5,0", "default", [], False, 1, -2, False, None),
            ("plughw:1,0x", "default", [], True, 1, -22, False, None),
        ]
        runs = []
        for route, device, flags, plughw, *want in cases:
            s = self.tool([APLAY] + RAW + flags + ["-D", device, "-"], route, plughw)
            runs.append((s, (route, device, flags), want))
        for s, case, (code, pcm_error, written, produced) in runs:
            self.assertEqual(self.play(s), code, "%s: %s" % (case, s.output()))
            st = s.status()
            self.assertEqual((st["pcm_error"], st["pcm_written"]), (pcm_error, written), case)
            files = [f for f in os.listdir(s.home) if f.startswith("pcm-")]
            self.assertEqual(files, [produced] if produced else [], case)
            if produced:
                self.assertGreater(os.path.getsize(os.path.join(s.home, produced)), 0)
            if code != 0:
                self.assertIn("audio open error", s.output())

    def test_capture_is_untouched(self):
        # route, device arecord asks for, plughw override present, exit status
        cases = [
            (None, "default", True, 0),           # an unset route would refuse playback
            ("hw:0,0", "default", True, 0),
            ("plughw:1,0", "default", True, 0),   # capture is not moved to the route
            ("speaker", "plughw:5,0", False, 1),  # capture fails on its own; pcm_error stays 0
        ]
        runs = [(self.tool([ARECORD] + RAW + ["-d", "1", "-D", dev, "-"], route, plughw), (route, dev), code)
                for route, dev, plughw, code in cases]
        for s, case, code in runs:
            s.proc.stdin.close()
            self.assertEqual(s.proc.wait(10), code, "%s: %s" % (case, s.output()))
            st = s.status()
            self.assertEqual((st["pcm_error"], st["pcm_written"]), (0, False), case)
            self.assertEqual([f for f in os.listdir(s.home) if f.startswith("pcm-")], [], case)
        with open(runs[0][0].out_path, "rb") as f:
            self.assertGreaterEqual(len(f.read()), 44100 * 4, "arecord got its second of sound")

    def test_zero_frame_writes_do_not_count(self):
        quiet = self.player(env={"VEL_STANDIN_AUDIO": "alsa", "VEL_STANDIN_AUDIO_FRAMES": "0"})
        loud = self.player(env={"VEL_STANDIN_AUDIO": "alsa", "VEL_STANDIN_ALSA_WRITE": "mmap_writei"})
        loud.wait_status(lambda st: st["pcm_written"])
        quiet.wait_trace("demo alsa_write 0", count=5)
        quiet.settle()
        st = quiet.status()
        self.assertEqual((st["pcm_error"], st["pcm_written"], st["frame_seen"]), (0, False, True))

    def test_player_route_error_stays_visible(self):
        s = self.player(pcm="plughw:5,0", plughw=False)
        st = s.wait_status(lambda st: st["frame_seen"])
        s.settle()
        st = s.status()
        self.assertEqual((st["pcm_error"], st["pcm_written"]), (-2, False))
        self.assertIn("audio open failed", s.output())


if __name__ == "__main__":
    unittest.main()
