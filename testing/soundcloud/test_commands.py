"""The command loop of soundcloud-service: line rules, dispatch checks, key order and the end of input."""
import json
import unittest

from sc_host import READY_LINE, Scratch, Service, compact, gone_within, key_order_ok


def error(reason, operation=None, uri=None, stream_id=None, request_id=None):
    return compact({"event": "error", "operation": operation, "reason": reason, "request_id": request_id,
                    "stream_id": stream_id, "uri": uri})


BOGUS = b'{"cmd":"bogus"}'
BOGUS_ANSWER = error("command_invalid", "bogus")


class LoopTest(unittest.TestCase):
    def setUp(self):
        self.s = Service()
        self.assertEqual(self.s.read_line(), READY_LINE)

    def tearDown(self):
        self.s.close()

    def answer_to(self, line):
        """Sends `line`, then a marker command; returns what came before the marker's answer."""
        self.s.send(line)
        self.s.send(b'{"cmd":"marker"}\n')
        out = []
        while True:
            got = self.s.read_line()
            self.assertIsNotNone(got, "no answer to the marker")
            if got == error("command_invalid", "marker"):
                return out
            out.append(got)

    def test_line_of_8192_bytes_is_handled(self):
        line = BOGUS + b" " * (8192 - len(BOGUS) - 1) + b"\n"
        self.assertEqual(len(line), 8192)
        self.assertEqual(self.answer_to(line), [BOGUS_ANSWER])

    def test_line_of_8193_bytes_ends_the_service(self):
        line = BOGUS + b" " * (8193 - len(BOGUS) - 1) + b"\n"
        self.s.send(line + b'{"cmd":"marker"}\n')
        self.assertEqual(self.s.rest(), [error("command_too_large")])
        self.assertEqual(self.s.wait(), 0)

    def test_very_long_line_is_refused_the_same_way(self):
        self.s.send(b'{"cmd":"bogus","pad":"' + b"y" * 3_000_000 + b'"}\n')
        self.assertEqual(self.s.rest(), [error("command_too_large")])
        self.assertEqual(self.s.wait(), 0)

    def test_last_line_without_line_feed_is_handled(self):
        self.s.send(BOGUS)
        self.s.close_stdin()
        self.assertEqual(self.s.rest(), [BOGUS_ANSWER])
        self.assertEqual(self.s.wait(), 0)

    def test_white_space_and_garbage_after_the_value(self):
        cases = [
            (BOGUS + b"\r\n", [BOGUS_ANSWER]),
            (BOGUS + b" \t \r\n", [BOGUS_ANSWER]),
            (b" \t" + BOGUS + b"\n", [BOGUS_ANSWER]),
            (BOGUS + b" x\n", []),
            (b'{"cmd":"quit"} x\n', []),      # not even a valid command survives garbage
            (BOGUS + b"{}\n", []),
            (b"not json\n", []),
            (b"\n", []),
            (b"[" * 128 + b"]" * 128 + b"\n", []),
            (b"[" * 127 + b"]" * 127 + b"\n", [error("command_invalid")]),
        ]
        for line, expected in cases:
            with self.subTest(line=line[:40]):
                self.assertEqual(self.answer_to(line), expected)

    def test_command_invalid_copies_cmd_whatever_its_type(self):
        cases = [
            (b"[1,2]\n", error("command_invalid")),
            (b'{"cmd":7}\n', error("command_invalid", 7)),
            (b'{"cmd":null,"uri":"u","stream_id":"s","request_id":[1]}\n',
             error("command_invalid", None, "u", "s", [1])),
            (b'{"cmd":"QUIT"}\n', error("command_invalid", "QUIT")),
            (b'{"nocmd":1}\n', error("command_invalid")),
            (b'"quit"\n', error("command_invalid")),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(self.answer_to(line), [expected])

    def test_play_stream_id_table(self):
        bad = ["0", "-1", "2.5", '"7"', "4294967296", "1.0", "1e3", "null"]
        for value in bad:
            with self.subTest(stream_id=value):
                line = ('{"cmd":"play","uri":"soundcloud:tracks:1","stream_id":%s}\n' % value).encode()
                self.assertEqual(self.answer_to(line),
                                 [error("track_invalid", "play", "soundcloud:tracks:1", json.loads(value))])
        self.assertEqual(self.answer_to(b'{"cmd":"seek","request_id":3}\n'),
                         [error("track_invalid", "seek", request_id=3)])
        for value in ["1", "4294967295"]:
            with self.subTest(stream_id=value):
                # An accepted id starts playback, whose own outcome (here: no yt-dlp) may answer later;
                # the loop's check itself must not refuse the id.
                line = ('{"cmd":"play","uri":"soundcloud:tracks:1","stream_id":%s,"paused":true}\n' % value)
                self.assertNotIn(b'"reason":"track_invalid"', b"".join(self.answer_to(line.encode())))

    def test_control_commands_answer_nothing(self):
        for cmd in ["stop", "pause", "resume", "stop"]:
            with self.subTest(cmd=cmd):
                self.assertEqual(self.answer_to(('{"cmd":"%s"}\n' % cmd).encode()), [])

    def test_every_event_has_its_keys_in_byte_order(self):
        lines = [READY_LINE]
        lines += self.answer_to(b'{"uri":1,"stream_id":2,"request_id":3,"cmd":"zzz","\xc3\xa9":4}\n')
        lines += self.answer_to(b'{"cmd":"check_favorite","uri":"x","stream_id":9}\n')
        lines += self.answer_to(b'{"cmd":"play","stream_id":0}\n')
        self.assertEqual(len(lines), 4)
        self.assertIn(b'"event":"favorite_error"', lines[2])
        for line in lines:
            self.assertTrue(key_order_ok(line), line)
        self.assertEqual(lines[1], b'{"event":"error","operation":"zzz","reason":"command_invalid",'
                                   b'"request_id":3,"stream_id":2,"uri":1}\n')

    def test_no_line_is_read_after_quit(self):
        self.s.send(b'{"cmd":"quit"}\n{"cmd":"bogus"}\n{"cmd":"also"}\n')
        self.assertEqual(self.s.rest(), [])
        self.assertEqual(self.s.wait(), 0)  # standard input is still open: quit alone ended it

    def test_invalid_utf8_line_ends_the_service_silently(self):
        self.s.send(b'{"cmd":"bogus","x":"\xff"}\n' + BOGUS + b"\n")
        self.assertEqual(self.s.rest(), [])
        self.assertEqual(self.s.wait(), 0)


class ShutdownTest(unittest.TestCase):
    def test_quit_kills_a_running_login(self):
        scratch = Scratch()
        try:
            log = scratch.file("log")
            env = scratch.fake_script(log=log, stdout="2025.04.30\n", sleep=30, grandchild=30)
            with Service(env=env) as s:
                self.assertEqual(s.read_line(), READY_LINE)
                s.command({"cmd": "login"})
                records = scratch.wait_for_runs(log)
                self.assertEqual(len(records), 1)
                s.command({"cmd": "quit"})
                self.assertEqual(s.rest(), [])
                self.assertEqual(s.wait(), 0)
            self.assertTrue(gone_within(records[0]["pid"], 5))
            self.assertTrue(gone_within(records[0]["grandchild"], 5))
        finally:
            scratch.cleanup()


if __name__ == "__main__":
    unittest.main()
