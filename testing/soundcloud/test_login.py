""""login" through the real binary with a scripted yt-dlp stand-in."""
import os
import unittest

from sc_host import READY_LINE, Scratch, Service, compact, gone_within

LOGGED_IN = compact({"display_name": "SoundCloud \u00b7 Public", "event": "logged_in",
                     "mode": "public_unofficial"})


def login_error(reason, request_id=None):
    return compact({"event": "error", "operation": "login", "reason": reason, "request_id": request_id,
                    "stream_id": None, "uri": None})


class LoginTest(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch()
        self.plugins = self.scratch.plugin_dir("present")

    def tearDown(self):
        self.scratch.cleanup()

    def login(self, env, command=None):
        """Starts a service, sends one login, returns its single answer line."""
        full = {"VEL_SOUNDCLOUD_PLUGINS": self.plugins}
        full.update(env)
        with Service(env=full) as s:
            self.assertEqual(s.read_line(), READY_LINE)
            s.command(command or {"cmd": "login"})
            line = s.read_line(timeout=20)
            s.command({"cmd": "quit"})
            self.assertEqual(s.rest(), [])
            self.assertEqual(s.wait(), 0)
            return line

    def test_version_table(self):
        cases = [
            ("2025.04.30\n", LOGGED_IN),
            ("\n\n  2025.04.30\n", LOGGED_IN),
            ("20", LOGGED_IN),
            ("1.0\n", login_error("extractor_failed")),
            ("", login_error("extractor_failed")),
            ("2", login_error("extractor_failed")),
            ("v2025.04.30\n", login_error("extractor_failed")),
        ]
        for output, expected in cases:
            with self.subTest(output=output):
                self.assertEqual(self.login(self.scratch.fake_script(stdout=output)), expected)

    def test_plugin_file_table(self):
        cases = [("present", LOGGED_IN), ("link", LOGGED_IN),
                 ("missing", login_error("extractor_missing")),
                 ("directory", login_error("extractor_missing"))]
        for kind, expected in cases:
            with self.subTest(kind=kind):
                self.plugins = self.scratch.plugin_dir(kind)
                self.assertEqual(self.login(self.scratch.fake_script(stdout="2025.04.30\n")), expected)

    def test_missing_ytdlp_is_reported_before_the_plugin_file_is_looked_at(self):
        self.plugins = self.scratch.plugin_dir("missing")
        for program in [self.scratch.file("absent"), self.scratch.path, ""]:
            with self.subTest(program=program):
                self.assertEqual(self.login({"VEL_SOUNDCLOUD_YTDLP": program}),
                                 login_error("extractor_missing"))
        # The default path is relative to the working directory, where there is none.
        with Service(env={"VEL_SOUNDCLOUD_PLUGINS": self.plugins}, cwd=self.scratch.path) as s:
            self.assertEqual(s.read_line(), READY_LINE)
            s.command({"cmd": "login", "request_id": "r1"})
            self.assertEqual(s.read_line(), login_error("extractor_missing", "r1"))

    def test_standard_error_table(self):
        cases = [
            ({"stderr": "ERROR: [velsoundcloud] VEL:query_invalid\n", "exit": 1}, "query_invalid"),
            ({"stderr": "VEL:query_invalid VEL:track_invalid", "exit": 1}, "track_invalid"),
            ({"stderr": "HTTP Error 404: Not Found; later HTTP Error 403", "exit": 1}, "api_http_403"),
            ({"stderr": "HTTP Error 429", "exit": 2}, "api_http_429"),
            ({"stderr": "geo-restricted", "exit": 1}, "track_restricted"),
            ({"stderr": "HTTP Error 404", "exit": 1}, "track_unavailable"),
            ({"stderr": "Read Timed Out", "exit": 1}, "extractor_timeout"),
            ({"stderr": "something else", "exit": 1}, "extractor_failed"),
            ({"kill_self": True}, "extractor_failed"),
            ({"stdout": "2025.04.30\n", "exit": 1}, "extractor_failed"),
        ]
        for script, reason in cases:
            with self.subTest(script=script):
                self.assertEqual(self.login(self.scratch.fake_script(**script)), login_error(reason))

    def test_output_caps(self):
        cases = [
            ({"stdout_bytes": 1024}, login_error("extractor_failed")),  # accepted, but no version
            ({"stdout_bytes": 1025}, login_error("response_too_large")),
            ({"stdout_bytes": 5_000_000}, login_error("response_too_large")),
            ({"stdout": "2025.04.30\n", "stderr_bytes": 65536}, LOGGED_IN),
            ({"stdout": "2025.04.30\n", "stderr_bytes": 65537}, login_error("response_too_large")),
            ({"stderr_bytes": 65537, "exit": 1}, login_error("response_too_large")),
        ]
        for script, expected in cases:
            with self.subTest(script={k: v for k, v in script.items()}):
                self.assertEqual(self.login(self.scratch.fake_script(**script)), expected)

    def test_how_ytdlp_is_run(self):
        log = self.scratch.file("log")
        self.assertEqual(self.login(self.scratch.fake_script(log=log, stdout="2025.04.30\n")), LOGGED_IN)
        [run] = self.scratch.log_records(log)
        self.assertEqual(run["argv"], ["--ignore-config", "--no-plugin-dirs", "--version"])
        self.assertEqual(run["bytecode"], "1")
        self.assertFalse(run["fd3_open"])
        self.assertEqual(run["stdin"], "/dev/null")
        self.assertEqual(run["pgid"], run["pid"])

    def test_error_carries_the_commands_own_keys(self):
        line = self.login(self.scratch.fake_script(stdout="1.0"),
                          {"cmd": "login", "request_id": {"n": 1}, "uri": 5, "stream_id": "x"})
        self.assertEqual(line, compact({"event": "error", "operation": "login", "reason": "extractor_failed",
                                        "request_id": {"n": 1}, "stream_id": "x", "uri": 5}))

    def test_second_login_replaces_the_first(self):
        log = self.scratch.file("log")
        slow = self.scratch.fake_script(log=log, stdout="2025.04.30\n", sleep=30, grandchild=30)
        fast = self.scratch.fake_script(log=log, stdout="2025.04.30\n")
        env = {"VEL_SOUNDCLOUD_PLUGINS": self.plugins, "VEL_SOUNDCLOUD_YTDLP": slow["VEL_SOUNDCLOUD_YTDLP"],
               "VEL_FAKE_YTDLP_SCRIPT": slow["VEL_FAKE_YTDLP_SCRIPT"]}
        with Service(env=env) as s:
            self.assertEqual(s.read_line(), READY_LINE)
            s.command({"cmd": "login", "request_id": 1})
            [first] = self.scratch.wait_for_runs(log)
            # The second run reads the fast script: swap the script file under the same name.
            os.replace(fast["VEL_FAKE_YTDLP_SCRIPT"], slow["VEL_FAKE_YTDLP_SCRIPT"])
            s.command({"cmd": "login", "request_id": 2})
            self.assertEqual(s.read_line(timeout=20), LOGGED_IN)
            self.assertTrue(gone_within(first["pid"], 5))
            self.assertTrue(gone_within(first["grandchild"], 5))
            self.assertTrue(s.no_event(1.0))  # the first login never answers
            s.command({"cmd": "quit"})
            self.assertEqual(s.rest(), [])
            self.assertEqual(s.wait(), 0)
        self.assertEqual(len(self.scratch.log_records(log)), 2)

    def test_two_logins_at_once_answer_once(self):
        log = self.scratch.file("log")
        env = self.scratch.fake_script(log=log, stdout="2025.04.30\n", sleep=0.3)
        env["VEL_SOUNDCLOUD_PLUGINS"] = self.plugins
        with Service(env=env) as s:
            self.assertEqual(s.read_line(), READY_LINE)
            s.send(b'{"cmd":"login"}\n{"cmd":"login"}\n')
            self.assertEqual(s.read_line(timeout=20), LOGGED_IN)
            self.assertTrue(s.no_event(1.0))
            s.command({"cmd": "quit"})
            self.assertEqual(s.wait(), 0)
        for run in self.scratch.log_records(log):
            self.assertTrue(gone_within(run["pid"], 5))

    def test_a_burst_of_logins_answers_once_and_leaves_nothing_running(self):
        log = self.scratch.file("log")
        slow = self.scratch.fake_script(log=log, stdout="2025.04.30\n", sleep=30, grandchild=30)
        fast = self.scratch.fake_script(log=log, stdout="2025.04.30\n", grandchild=30)
        env = dict(slow, VEL_SOUNDCLOUD_PLUGINS=self.plugins)
        with Service(env=env) as s:
            self.assertEqual(s.read_line(), READY_LINE)
            # Each login waits until its run has started, then the next one replaces it.
            for i in range(8):
                s.command({"cmd": "login", "request_id": i})
                self.assertEqual(len(self.scratch.wait_for_runs(log, i + 1)), i + 1)
            os.replace(fast["VEL_FAKE_YTDLP_SCRIPT"], slow["VEL_FAKE_YTDLP_SCRIPT"])
            s.command({"cmd": "login", "request_id": 8})
            self.assertEqual(s.read_line(timeout=20), LOGGED_IN)
            self.assertTrue(s.no_event(1.0))
            s.command({"cmd": "quit"})
            self.assertEqual(s.wait(), 0)
        runs = self.scratch.log_records(log)
        self.assertEqual(len(runs), 9)
        for run in runs:
            self.assertTrue(gone_within(run["pid"], 5))
            self.assertTrue(gone_within(run["grandchild"], 5))  # even the successful run's

    def test_stop_does_not_touch_login(self):
        env = self.scratch.fake_script(stdout="2025.04.30\n", sleep=0.5)
        env["VEL_SOUNDCLOUD_PLUGINS"] = self.plugins
        with Service(env=env) as s:
            self.assertEqual(s.read_line(), READY_LINE)
            s.send(b'{"cmd":"login"}\n{"cmd":"stop"}\n{"cmd":"play","stream_id":4}\n')
            # The play may answer first with its own failure; the login must still answer.
            lines = [s.read_line(timeout=20), s.read_line(timeout=20)]
            self.assertIn(LOGGED_IN, lines)


if __name__ == "__main__":
    unittest.main()
