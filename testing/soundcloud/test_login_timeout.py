""""login" against a yt-dlp that never finishes: the service's own 65-second limit ends it."""
import time
import unittest

from sc_host import READY_LINE, Scratch, Service, compact, gone_within


class LoginTimeoutTest(unittest.TestCase):
    def test_run_past_the_limit_answers_extractor_timeout(self):
        scratch = Scratch()
        try:
            log = scratch.file("log")
            env = scratch.fake_script(log=log, stdout="2025.04.30\n", sleep=600, grandchild=600)
            env["VEL_SOUNDCLOUD_PLUGINS"] = scratch.plugin_dir("present")
            with Service(env=env) as s:
                self.assertEqual(s.read_line(), READY_LINE)
                start = time.monotonic()
                s.command({"cmd": "login", "request_id": 9})
                line = s.read_line(timeout=90)
                elapsed = time.monotonic() - start
                self.assertEqual(line, compact({"event": "error", "operation": "login",
                                                "reason": "extractor_timeout", "request_id": 9,
                                                "stream_id": None, "uri": None}))
                self.assertGreaterEqual(elapsed, 64.5)
                [run] = scratch.log_records(log)
                self.assertTrue(gone_within(run["pid"], 5))
                self.assertTrue(gone_within(run["grandchild"], 5))
                s.command({"cmd": "quit"})
                self.assertEqual(s.wait(), 0)
        finally:
            scratch.cleanup()


if __name__ == "__main__":
    unittest.main()
