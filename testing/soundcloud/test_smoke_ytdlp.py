"""Smoke test with the real yt-dlp and a plug-in directory that holds our test plug-in."""
import os
import subprocess
import unittest

from sc_host import READY_LINE, Scratch, Service, compact

YTDLP = "/usr/bin/yt-dlp"


@unittest.skipUnless(os.access(YTDLP, os.X_OK), "yt-dlp is not installed")
class RealYtdlpTest(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch()

    def tearDown(self):
        self.scratch.cleanup()

    def login(self, plugins):
        with Service(env={"VEL_SOUNDCLOUD_YTDLP": YTDLP, "VEL_SOUNDCLOUD_PLUGINS": plugins}) as s:
            self.assertEqual(s.read_line(), READY_LINE)
            s.command({"cmd": "login"})
            line = s.read_line(timeout=60)
            s.command({"cmd": "quit"})
            self.assertEqual(s.wait(), 0)
            return line

    def test_login_with_the_plugin_answers_logged_in(self):
        self.assertEqual(self.login(self.scratch.plugin_dir("present")),
                         compact({"display_name": "SoundCloud \u00b7 Public", "event": "logged_in",
                                  "mode": "public_unofficial"}))
        self.assertEqual(self.login(self.scratch.plugin_dir("missing")),
                         compact({"event": "error", "operation": "login", "reason": "extractor_missing",
                                  "request_id": None, "stream_id": None, "uri": None}))

    def test_fixture_is_a_plugin_that_yt_dlp_loads(self):
        # Offline: the plug-in refuses the URL before anything goes near the network.
        run = subprocess.run([YTDLP, "--ignore-config", "--no-plugin-dirs", "--plugin-dirs",
                              self.scratch.plugin_dir("present"), "--", "velsoundcloud:search?query=x"],
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                             env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        self.assertEqual(run.returncode, 1)
        self.assertIn(b"VEL:query_invalid", run.stderr)


if __name__ == "__main__":
    unittest.main()
