"""Start-up of soundcloud-service: the ready line, the PCM descriptor checks and the exit status."""
import os
import tempfile
import unittest

from sc_host import READY_LINE, Service, compact


def startup_error(reason):
    return compact({"event": "error", "operation": "login", "reason": reason, "request_id": None,
                    "stream_id": None, "uri": None})


class StartupTest(unittest.TestCase):
    def test_ready_is_the_exact_first_line(self):
        for pcm in ("socketpair", "pipe"):
            with Service(pcm=pcm) as s:
                self.assertEqual(s.read_line(), READY_LINE)
                self.assertEqual(len(READY_LINE), 116)
                s.command({"cmd": "quit"})
                self.assertEqual(s.rest(), [])
                self.assertEqual(s.wait(), 0)

    def test_pcm_fd_variable_table(self):
        passing = ["3", "+3", "03"]
        failing = ["3 ", "4", "", None, "-3", "three", b"\xff3".decode("utf-8", "surrogateescape")]
        for value in passing + failing:
            with self.subTest(value=value):
                # Standard input is a file holding a command; its shared offset shows whether the
                # service read it.
                with tempfile.TemporaryFile() as stdin:
                    stdin.write(b'{"cmd":"bogus"}\n')
                    stdin.flush()
                    stdin.seek(0)
                    with Service(pcm_fd_var=value, stdin_fd=stdin.fileno()) as s:
                        lines = s.rest()
                        self.assertEqual(s.wait(), 0)
                    self.assertEqual(lines[0], READY_LINE)
                    if value in passing:
                        self.assertEqual(len(lines), 2)
                        self.assertIn(b'"reason":"command_invalid"', lines[1])
                        self.assertNotEqual(os.lseek(stdin.fileno(), 0, os.SEEK_CUR), 0)
                    else:
                        self.assertEqual(lines[1:], [startup_error("pcm_channel_missing")])
                        self.assertEqual(os.lseek(stdin.fileno(), 0, os.SEEK_CUR), 0, "stdin was read")

    def test_descriptor_3_not_open(self):
        with tempfile.TemporaryFile() as stdin:
            stdin.write(b'{"cmd":"bogus"}\n')
            stdin.flush()
            stdin.seek(0)
            with Service(pcm=None, stdin_fd=stdin.fileno()) as s:
                self.assertEqual(s.rest(), [READY_LINE, startup_error("pcm_channel_invalid")])
                self.assertEqual(s.wait(), 0)
            self.assertEqual(os.lseek(stdin.fileno(), 0, os.SEEK_CUR), 0)

    def test_end_of_input_ends_the_service_silently(self):
        with Service() as s:
            self.assertEqual(s.read_line(), READY_LINE)
            s.close_stdin()
            self.assertEqual(s.rest(), [])
            self.assertEqual(s.wait(), 0)

    def test_closed_standard_output_does_not_kill_the_service(self):
        # The host may stop reading events; writes then fail and the service goes on.
        with Service() as s:
            self.assertEqual(s.read_line(), READY_LINE)
            os.close(s.stdout)
            s.stdout = os.open(os.devnull, os.O_RDONLY)
            s.command({"cmd": "bogus"})
            s.command({"cmd": "quit"})
            self.assertEqual(s.wait(), 0)


if __name__ == "__main__":
    unittest.main()
