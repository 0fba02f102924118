"""Black-box tests of mv-worker: the real program, JSON lines in, events out, signals, files."""
import json
import os
import shutil
import tempfile
import signal
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "sandbox"))
import built  # noqa: E402
from velsandbox import gone_within  # noqa: E402
from worker_client import HELLO, Worker  # noqa: E402

WORKER = built.path("mv-worker")
TESTHOOKS = built.path("mv-worker-testhooks")


def is_root():
    return os.geteuid() == 0


def worker(binary=None, sdcard=None, args=(), env=None, hello=True):
    """A worker in a temporary folder of its own (its working directory and TMPDIR, so a test sees its
    root appear and go), with `env` added to this process's environment. As root it always runs in
    private namespaces: no test here can reach past this machine, and a stand-in card (`sdcard`, a
    shell snippet run in /mnt/SDCARD) never touches the machine's /mnt."""
    return Worker(env=dict(os.environ, **(env or {})), binary=binary, args=args, sdcard=sdcard,
                  unshare=is_root(), hello=hello)


NOT_ROOT = "needs root for a private mount namespace with a stand-in SD card"


class WorkerCase(unittest.TestCase):
    def start(self, **kw):
        w = worker(**kw)
        self.addCleanup(w.close)
        self.assertEqual(w.hello_line, HELLO)
        return w

    def assertEvent(self, w, want, timeout=5):
        got = w.event(timeout)
        self.assertEqual(got, want)

    def assertError(self, w, request, message, code="stream_unavailable", timeout=5):
        self.assertEvent(w, {"event": "error", "code": code, "message": message, "request": request}, timeout)

    def assertEndedCleanly(self, w):
        self.assertEqual(w.wait(), 0)
        self.assertTrue(w.output_ended())
        self.assertEqual(w.roots(), [])


class ProtocolTest(WorkerCase):
    def test_hello_is_exact_and_makes_a_root(self):
        w = self.start()
        self.assertEqual(len(w.roots()), 1)
        root = os.path.join(w.tmpdir, w.roots()[0])
        self.assertEqual(os.stat(root).st_mode & 0o777, 0o700)

    def test_build_info(self):
        w = worker(args=["--build-info", "ignored"], hello=False)
        self.addCleanup(w.close)
        self.assertEqual(w.line(), b"VEL MV 2.0.2 KO Rework; Dune Tube FFmpeg/SDL; YouTube-first MP4")
        self.assertEqual(w.wait(), 0)
        self.assertTrue(w.output_ended())
        self.assertEqual(w.roots(), [])

    def test_decoding_table(self):
        w = self.start()
        dropped = [
            b'{"cmd":"start","hidden":true,"request":1}',
            b'{"cmd":"start","paused":1,"request":1}',
            b'{"cmd":"stop","request":"1"}',
            b'{"cmd":"volume","volume":5.5,"request":1}',
            b'{"cmd":"stop","request":1e0}',
            b'{"cmd":"stop","request":9223372036854775808}',
            b'{"cmd":"stop","request":1,"request":"2"}',
            b'not json',
            b'{"cmd":"stop"} {"cmd":"stop"}',
            b'["stop"]',
            b'',
            b'\xef\xbb\xbf{"cmd":"stop"}',
            b'{"cmd":"stop","request":34}\x00{"anything"',  # a NUL byte is not the end of the line
        ]
        for line in dropped:
            w.send_raw(line + b"\n")
        w.send_raw(b'{"cmd":"stop","request":100}\n')
        self.assertEvent(w, {"event": "stopped", "request": 100})

        cases = [
            # Keys in capitals match their lower-case forms; the value of "cmd" is compared exactly.
            (b'{"CMD":"stop","REQUEST":7}', {"event": "stopped", "request": 7}),
            (b'{"Cmd":"Stop","Request":8}',
             {"event": "error", "code": "stream_unavailable", "message": "Unknown command", "request": 8}),
            (b"null", {"event": "error", "code": "stream_unavailable", "message": "Unknown command", "request": 0}),
            (b"{}", {"event": "error", "code": "stream_unavailable", "message": "Unknown command", "request": 0}),
            (b'{"request":3,"request":4,"Request":5,"cmd":"stop"}', {"event": "stopped", "request": 5}),
            (b'{"cmd":"stop","request":6,"request":null,"extra":[{"deep":1.5}]}', {"event": "stopped", "request": 6}),
            (b'{"cmd":"stop","request":-9223372036854775808}\r', {"event": "stopped", "request": -9223372036854775808}),
            (b'  {"cmd":"stop","request":9}  ', {"event": "stopped", "request": 9}),
        ]
        for line, want in cases:
            w.send_raw(line + b"\n")
            self.assertEvent(w, want)

    def test_invalid_utf8_reads_as_replacement_and_escapes_are_exact(self):
        w = self.start()
        w.send_raw(b'{"cmd":"\xff<a&b>\xe2\x80\xa8","request":4}\n')
        self.assertEqual(
            w.line(),
            b'{"code":"stream_unavailable","event":"error","message":"Unknown command","request":4}')
        # A path with the characters that are escaped comes back in the error text.
        w.send({"cmd": "prepare", "source": "/nowhere/<a&b>\u2028/x.mp4", "request": 5})
        self.assertEqual(
            w.line(),
            b'{"code":"stream_unavailable","event":"error","message":"lstat /nowhere: no such file or '
            b'directory","request":5}')

    def test_commands_without_a_session_or_prepared_video(self):
        w = self.start()
        w.send({"cmd": "stop", "request": 1})
        self.assertEvent(w, {"event": "stopped", "request": 1})
        w.send({"cmd": "start", "request": 2, "output": "speaker"})
        self.assertError(w, 2, "Prepare a video first")
        w.send({"cmd": "start", "engine": "tube", "request": 3, "output": "speaker"})
        self.assertError(w, 3, "Prepare a video first")
        for i, name in enumerate(["seek", "show", "hide", "pause", "resume", "layout", "volume"]):
            w.send({"cmd": name, "request": 10 + i})
            self.assertError(w, 10 + i, "No active MV")
        w.send({"cmd": "search", "query": "  a  ", "request": 20})
        self.assertError(w, 20, "Enter artist and song title", code="search_unavailable")

    def test_sources_that_cannot_be_taken(self):
        w = self.start()
        cases = [
            ("youtube:dQw4w9WgXc", "Use an HTTPS video link or a local SD file"),
            ("youtube:dQw4w9WgXcQQ", "Use an HTTPS video link or a local SD file"),
            ("http://example.com/v.mp4", "Use an HTTPS video link or a local SD file"),
            ("https://user@example.com/v.mp4", "Use an HTTPS video link or a local SD file"),
            ("https://localhost/v.mp4", "Use an HTTPS video link or a local SD file"),
            ("https://192.168.1.5/v.mp4", "Use an HTTPS video link or a local SD file"),
            ("mnt/SDCARD/v.mp4", "Use an HTTPS video link or a local SD file"),
            ("", "Use an HTTPS video link or a local SD file"),
            # YouTube sources and page links reach the network: their tests run inside the sandbox
            # (testing/worker-net).
            ("/etc", "Local video must be under /mnt/SDCARD"),
        ]
        for i, (source, message) in enumerate(cases):
            w.send({"cmd": "prepare", "source": source, "quality": 720, "request": 30 + i})
            self.assertError(w, 30 + i, message)


class LifecycleTest(WorkerCase):
    def test_longest_line_is_read_and_one_byte_more_ends_the_worker(self):
        w = self.start()
        head = b'{"cmd":"stop","request":5,"pad":"'
        line = head + b"x" * (16383 - len(head) - 2) + b'"}'
        self.assertEqual(len(line), 16383)
        w.send_raw(line + b"\n")
        self.assertEvent(w, {"event": "stopped", "request": 5})
        w.send_raw(b"y" * 16384 + b'\n{"cmd":"stop","request":6}\n')
        self.assertEndedCleanly(w)

    def test_every_way_out_removes_the_root(self):
        for how in ["quit", "eof", "eof-partial", "SIGTERM", "SIGINT"]:
            with self.subTest(how=how):
                w = self.start()
                self.assertEqual(len(w.roots()), 1)
                # Something inside the root must go too.
                open(os.path.join(w.tmpdir, w.roots()[0], "leftover"), "w").close()
                if how == "quit":
                    w.send({"cmd": "quit", "request": 1})
                elif how == "eof":
                    w.close_input()
                elif how == "eof-partial":
                    # A last line without "\n" still counts at the end of input.
                    w.send_raw(b'{"cmd":"stop","request":2}')
                    w.close_input()
                    self.assertEvent(w, {"event": "stopped", "request": 2})
                else:
                    w.signal(getattr(signal, how))
                self.assertEndedCleanly(w)

    def test_every_way_out_kills_a_running_extractor(self):
        # The run's own lookup thread never kills it (test hook): only the end steps can.
        standin = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "yt-dlp-standin", "yt-dlp")
        for how in ["quit", "eof", "SIGTERM"]:
            with self.subTest(how=how):
                pids_file = os.path.join(tempfile.mkdtemp(prefix="mvw-ytdlp-"), "pids")
                self.addCleanup(shutil.rmtree, os.path.dirname(pids_file), True)
                w = self.start(binary=TESTHOOKS,
                               env={"VEL_FAKE_YTDLP_MODE": "sleep", "VEL_FAKE_YTDLP_PIDS": pids_file})
                w.send({"cmd": "prepare", "source": os.path.abspath(standin), "request": 1,
                        "card_id": "test-extractor"})
                def written():
                    try:
                        with open(pids_file) as f:
                            text = f.read()
                    except FileNotFoundError:
                        return None
                    return text if text.endswith("\n") else None
                end = time.monotonic() + 20
                while not written():
                    self.assertLess(time.monotonic(), end, "the stand-in never started")
                    time.sleep(0.02)
                pids = [int(p) for p in written().split()]
                self.assertEqual(len(pids), 2)  # yt-dlp and a child of its own
                if how == "quit":
                    w.send({"cmd": "quit", "request": 2})
                elif how == "eof":
                    w.close_input()
                else:
                    w.signal(signal.SIGTERM)
                self.assertEndedCleanly(w)
                for pid in pids:
                    self.assertTrue(gone_within(pid, 3), "yt-dlp's process %d outlived the worker" % pid)

    def test_root_cannot_be_made(self):
        env = dict(os.environ, TMPDIR="/nonexistent-dir-for-mv-worker")
        p = subprocess.run([WORKER], input=b"", capture_output=True, env=env, timeout=10)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout, b"")

    def test_a_closed_output_ends_the_worker(self):
        tmpdir = tempfile.mkdtemp(prefix="mvw-test-")
        self.addCleanup(shutil.rmtree, tmpdir, True)
        p = subprocess.Popen([WORKER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             env=dict(os.environ, TMPDIR=tmpdir))
        self.assertEqual(p.stdout.readline(), HELLO + b"\n")
        p.stdout.close()
        p.stdin.write(b'{"cmd":"stop","request":1}\n')
        p.stdin.flush()
        self.assertEqual(p.wait(timeout=10), -signal.SIGPIPE)
        p.stdin.close()


@unittest.skipUnless(is_root(), NOT_ROOT)
class SDCardTest(WorkerCase):
    CARD = ("mkdir -p Videos dir; printf 'not really a video' > Videos/clip.mp4; "
            "ln -s Videos/clip.mp4 link.mp4; ln -s /etc/hostname out.mp4; ln -s /mnt/SDCARD/gone.mp4 dangling.mp4; "
            "mkfifo pipe.mp4")

    def ready(self, request, source):
        return {"event": "ready", "height": 0, "duration_ms": 0, "dash": False, "source": source,
                "video_title": "", "channel": "", "channel_id": "", "official_match": False, "request": request}

    def test_local_file_answers_ready(self):
        w = self.start(sdcard=self.CARD)
        w.send({"cmd": "prepare", "source": "/mnt/SDCARD/Videos/clip.mp4", "quality": 720, "request": 1})
        self.assertEqual(
            w.line(),
            b'{"channel":"","channel_id":"","dash":false,"duration_ms":0,"event":"ready","height":0,'
            b'"official_match":false,"request":1,"source":"/mnt/SDCARD/Videos/clip.mp4","video_title":""}')
        for i, source in enumerate(["/mnt/SDCARD/link.mp4", "/mnt/SDCARD//Videos/../Videos/./clip.mp4",
                                    "/mnt/../mnt/SDCARD/Videos/clip.mp4"]):
            w.send({"cmd": "prepare", "source": source, "request": 10 + i})
            self.assertEvent(w, self.ready(10 + i, source))

    def test_paths_outside_the_card_are_refused(self):
        w = self.start(sdcard=self.CARD)
        cases = [
            ("/mnt/SDCARD", "Local video is missing"),
            ("/mnt/SDCARD/", "Local video is missing"),
            ("/mnt/SDCARD/dir", "Local video is missing"),
            ("/mnt/SDCARD/pipe.mp4", "Local video is missing"),
            ("/mnt/SDCARD/../../etc/hostname", "Local video must be under /mnt/SDCARD"),
            ("/mnt/SDCARD/out.mp4", "Local video must be under /mnt/SDCARD"),
            ("/etc/hostname", "Local video must be under /mnt/SDCARD"),
            ("/mnt", "Local video must be under /mnt/SDCARD"),
            ("/mnt/SDCARD/missing.mp4", "lstat /mnt/SDCARD/missing.mp4: no such file or directory"),
            ("/mnt/SDCARD/dangling.mp4", "lstat /mnt/SDCARD/gone.mp4: no such file or directory"),
            ("/mnt/SDCARD/Videos/clip.mp4/x", "not a directory"),
        ]
        for i, (source, message) in enumerate(cases):
            w.send({"cmd": "prepare", "source": source, "request": 20 + i})
            self.assertError(w, 20 + i, message)

    def test_search_discards_the_prepared_video(self):
        w = self.start(sdcard=self.CARD)
        w.send({"cmd": "prepare", "source": "/mnt/SDCARD/Videos/clip.mp4", "request": 1})
        self.assertEqual(w.event()["event"], "ready")
        w.send({"cmd": "search", "query": "s", "request": 2})
        self.assertError(w, 2, "Enter artist and song title", code="search_unavailable")
        w.send({"cmd": "start", "output": "speaker", "request": 3})
        self.assertError(w, 3, "Prepare a video first")

    def test_stop_and_start_consume_the_prepared_video(self):
        w = self.start(sdcard=self.CARD)
        clip = "/mnt/SDCARD/Videos/clip.mp4"
        w.send({"cmd": "prepare", "source": clip, "request": 1})
        self.assertEqual(w.event()["event"], "ready")
        w.send({"cmd": "stop", "request": 2})
        self.assertEvent(w, {"event": "stopped", "request": 2})
        w.send({"cmd": "start", "output": "speaker", "request": 3})
        self.assertError(w, 3, "Prepare a video first")

        w.send({"cmd": "prepare", "source": clip, "request": 4})
        self.assertEqual(w.event()["event"], "ready")
        # A tube start with an output it does not take leaves the prepared video in place.
        w.send({"cmd": "start", "engine": "tube", "output": "hdmi", "request": 5})
        self.assertError(w, 5, "Unsupported MV audio output")
        # Without the stock player on this machine the start fails, and it has used the video up.
        w.send({"cmd": "start", "output": "speaker", "request": 6})
        self.assertError(w, 6, "CedarX tplayerdemo / MV shim unavailable on this ROM")
        w.send({"cmd": "start", "output": "speaker", "request": 7})
        self.assertError(w, 7, "Prepare a video first")

    def test_sigterm_removes_the_root_inside_the_namespace(self):
        w = self.start(sdcard=self.CARD)
        w.send({"cmd": "prepare", "source": "/mnt/SDCARD/Videos/clip.mp4", "request": 1})
        self.assertEqual(w.event()["event"], "ready")
        w.signal(signal.SIGTERM)
        self.assertEndedCleanly(w)


@unittest.skipUnless(is_root(), NOT_ROOT)
class LookupTest(WorkerCase):
    CARD = "mkdir -p Videos; printf x > Videos/a.mp4; printf x > Videos/b.mp4"

    def test_a_second_prepare_silences_the_first(self):
        w = self.start(binary=TESTHOOKS, sdcard=self.CARD)
        w.send({"cmd": "prepare", "source": "/mnt/SDCARD/Videos/a.mp4", "request": 1,
                "card_id": "test-delay", "card": 700})
        w.send({"cmd": "prepare", "source": "/mnt/SDCARD/Videos/b.mp4", "request": 2})
        got = w.event()
        self.assertEqual((got["event"], got["request"], got["source"]), ("ready", 2, "/mnt/SDCARD/Videos/b.mp4"))
        # The first lookup finishes later, and sends nothing.
        self.assertTrue(w.no_line_within(1.5))
        # The prepared video is the second one: a stop discards it, and a slow prepare is silenced too.
        w.send({"cmd": "prepare", "source": "/mnt/SDCARD/Videos/a.mp4", "request": 3,
                "card_id": "test-delay", "card": 500})
        w.send({"cmd": "stop", "request": 4})
        self.assertEvent(w, {"event": "stopped", "request": 4})
        self.assertTrue(w.no_line_within(1.0))

    def test_many_concurrent_diagnostics_never_interleave(self):
        w = self.start(binary=TESTHOOKS)
        threads, each, size = 12, 150, 9000
        w.send({"cmd": "test_diagnostics", "card": threads, "volume": each, "quality": size})
        for i in range(40):
            w.send({"cmd": "stop", "request": 1000 + i})
        diagnostics, stopped = {}, []
        for _ in range(threads * each + 40):
            raw = w.line(timeout=20)
            ev = json.loads(raw)
            if ev["event"] == "stopped":
                stopped.append(ev["request"])
                continue
            self.assertEqual(ev["event"], "diagnostic")
            words = ev["message"].split(" ")
            self.assertEqual(words[0], "burst")
            padding = words[3]
            self.assertEqual(len(ev["message"]), size)
            self.assertEqual(padding, padding[0] * len(padding))
            diagnostics[(int(words[1]), int(words[2]))] = True
        self.assertEqual(len(diagnostics), threads * each)
        self.assertEqual(stopped, list(range(1000, 1040)))


class TimeoutTest(WorkerCase):
    def test_lookups_past_their_deadline(self):
        # The two workers run side by side: a search ends after 10 s, a prepare after 18 s.
        search = self.start(binary=TESTHOOKS)
        prepare = self.start(binary=TESTHOOKS)
        began = time.monotonic()
        search.send({"cmd": "search", "query": "q", "request": 1, "card_id": "test-delay", "card": 10600})
        prepare.send({"cmd": "prepare", "source": "/mnt/SDCARD/none.mp4", "request": 2,
                      "card_id": "test-delay", "card": 18600})
        self.assertError(search, 1, "YouTube search timed out", code="timeout", timeout=30)
        self.assertGreaterEqual(time.monotonic() - began, 10)
        self.assertError(prepare, 2, "YouTube lookup timed out", code="timeout", timeout=30)
        self.assertGreaterEqual(time.monotonic() - began, 18)


if __name__ == "__main__":
    unittest.main()
