"""The stand-in tplayerdemo's own knobs, which later tests of the worker script it with; run
without the shim, as a plain player."""

import http.server
import os
import signal
import threading
import time
import unittest

from shimharness import PLAYER, ShimTestCase, wait_for


class StandinPlayer(ShimTestCase):
    def plain(self, env=None, media="/nonexistent.mp4", **kw):
        return self.session([PLAYER, media], env=env, shim=False, **kw)

    def test_usage_and_early_exits(self):
        usage = self.session([PLAYER], shim=False)
        at_once = self.plain({"VEL_STANDIN_EXIT_AFTER_MS": "0", "VEL_STANDIN_EXIT_CODE": "3"})
        later = self.plain({"VEL_STANDIN_EXIT_AFTER_MS": "400", "VEL_STANDIN_EXIT_CODE": "4"})
        null = self.plain({"VEL_STANDIN_CREATE_NULL": "1"})
        self.assertEqual(usage.proc.wait(5), 2)
        self.assertEqual(at_once.proc.wait(5), 3)
        self.assertEqual(at_once.calls("TPlayerCreate"), [])
        self.assertEqual(null.proc.wait(5), 1)
        begin = time.monotonic()
        self.assertEqual(later.proc.wait(5), 4)
        self.assertIn("TPlayerStart -> 0", later.trace())
        self.assertLess(time.monotonic() - begin, 2)

    def test_stdin_commands_and_quit(self):
        s = self.plain({"VEL_STANDIN_NO_POSITION": "1"})
        s.wait_trace("demo alsa_write")
        for line in ("pause", "play", "set volume:22", "bogus"):
            s.send(line)
        s.wait_trace("demo stdin bogus")
        self.assertEqual(s.finish(), 0)
        trace = s.trace()
        for want in ("TPlayerPause -> 0", "TPlayerSetVolume 22 -> 0", "demo layer off -> 0", "TPlayerDestroy -> 0"):
            self.assertIn(want, trace)
        self.assertEqual(len(s.calls("TPlayerStart")), 2)
        self.assertIn("unknown command", s.output())
        self.assertTrue(s.output().endswith("tplayerdemo: bye\n"))

    def test_ignore_quit_and_sigterm(self):
        quit_ignored = self.plain({"VEL_STANDIN_IGNORE_QUIT": "1"})
        term_ignored = self.plain({"VEL_STANDIN_IGNORE_SIGTERM": "1"})
        for s in (quit_ignored, term_ignored):
            s.wait_trace("TPlayerStart")
        quit_ignored.send("quit")
        quit_ignored.proc.stdin.close()
        quit_ignored.wait_trace("demo stdin end")
        time.sleep(0.3)
        self.assertIsNone(quit_ignored.proc.poll())
        quit_ignored.proc.send_signal(signal.SIGTERM)
        self.assertEqual(quit_ignored.proc.wait(5), -signal.SIGTERM)

        term_ignored.proc.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        self.assertIsNone(term_ignored.proc.poll())
        term_ignored.proc.send_signal(signal.SIGKILL)
        self.assertEqual(term_ignored.proc.wait(5), -signal.SIGKILL)

    def test_log_lines_and_exit_at_end(self):
        s = self.plain({"VEL_STANDIN_STDOUT": "decoder ready\nsecond line",
                        "VEL_STANDIN_STDERR": "  ERROR: open /dev/cedar_dev failed",
                        "VEL_STANDIN_DURATION_MS": "600", "VEL_STANDIN_EXIT_AT_END": "1"})
        self.assertEqual(s.proc.wait(5), 0)
        out = s.output()
        for want in ("decoder ready\n", "second line\n", "  ERROR: open /dev/cedar_dev failed\n", "tplayerdemo: bye\n"):
            self.assertIn(want, out)
        self.assertIn("demo shutdown end", s.trace())

    def test_stall_keeps_playing_without_progress(self):
        s = self.player(env={"VEL_STANDIN_STALL_AFTER_MS": "300"})
        st = s.wait_status(lambda st: st["position_ms"] == 300)
        s.settle(3)
        st = s.status()
        self.assertEqual(st["position_ms"], 300)
        self.assertTrue(st["playing"])

    def test_reads_media_over_http_and_from_file(self):
        body = os.urandom(300000)

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        url = "http://127.0.0.1:%d/mv.ts" % server.server_address[1]
        over_http = self.plain({"VEL_STANDIN_READ_MEDIA": "1"}, media=url)
        copy = os.path.join(over_http.root, "copy")
        path = os.path.join(over_http.root, "clip.mp4")
        with open(path, "wb") as f:
            f.write(body[:1000])
        from_file = self.plain({"VEL_STANDIN_READ_MEDIA": "1", "VEL_STANDIN_MEDIA_COPY": copy}, media=path)
        self.assertEqual(over_http.wait_trace("demo media"), ["demo media status=200 bytes=300000"])
        self.assertEqual(from_file.wait_trace("demo media"), ["demo media status=0 bytes=1000"])
        self.assertTrue(wait_for(lambda: os.path.exists(copy) and os.path.getsize(copy) == 1000))


if __name__ == "__main__":
    unittest.main()
