"""Shared set-up for the worker's network tests: a sandbox with fake origins and a running mv-worker.

Each test module calls `enter()` first (which re-runs it inside a fresh sandbox), then uses
`WorkerCase` as its unittest base class: one origin set per class, one worker per test, started in a
working directory that holds the test CA as "bin/tg5040/vel-mv-ca.pem".
"""

import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sandbox"))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
import built  # noqa: E402
import velsandbox  # noqa: E402

# An MP4 that begins with a real "ftyp" box; the rest only needs to be long.
MP4 = (b"\x00\x00\x00\x18ftypisom\x00\x00\x02\x00isomiso2" + b"\x00\x00\x00\x08free" +
       bytes(range(256)) * 256)
LINK_TEXT = ("http://", "https://")
STANDIN = os.path.join(HERE, "..", "yt-dlp-standin", "yt-dlp")


def enter(script):
    velsandbox.reexec_inside(script)


def worker_binary():
    return built.path("mv-worker")


class Worker:
    """A running mv-worker and its event stream."""

    def __init__(self, cwd, env=None):
        self.proc = subprocess.Popen([worker_binary()], cwd=cwd, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE,
                                     stderr=None if os.environ.get("VEL_WORKER_STDERR") else subprocess.DEVNULL,
                                     env=env or os.environ.copy())
        self.events = queue.Queue()
        self.seen = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        hello = self.next(5)
        assert hello and hello.get("event") == "hello", hello

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.events.put(json.loads(line))
            except ValueError:
                self.events.put({"event": "<bad line>", "line": line})
        self.events.put(None)

    def send(self, **cmd):
        self.proc.stdin.write((json.dumps(cmd) + "\n").encode())
        self.proc.stdin.flush()

    def next(self, timeout):
        try:
            ev = self.events.get(timeout=timeout)
        except queue.Empty:
            return None
        if ev is not None:
            self.seen.append(ev)
        return ev

    def until(self, predicate, timeout, what):
        """Events up to and including the first that matches `predicate`, in order."""
        out = []
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            ev = self.next(end - time.monotonic())
            if ev is None:
                break
            out.append(ev)
            if predicate(ev):
                return out
        raise AssertionError("no %s within %ss; got %s" % (what, timeout, json.dumps(out)[-3000:]))

    def answer(self, request, timeout=20, final=("ready", "error")):
        """Events up to and including the final event (by default "ready" or "error") of `request`."""
        return self.until(lambda ev: ev.get("request") == request and ev.get("event") in final,
                          timeout, "answer to request %d" % request)

    def quiet_for(self, seconds):
        """Events that arrive within `seconds`."""
        out = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ev = self.next(max(0.0, end - time.monotonic()))
            if ev is None:
                break
            out.append(ev)
        return out

    def close(self):
        try:
            self.send(cmd="quit")
            self.proc.stdin.close()
        except (OSError, ValueError):  # gone, or its input already closed
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(5)
        self.proc.stdout.close()


class WorkerCase(unittest.TestCase):
    """Origins per class, a worker per test."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="worker-net-")
        cls.ca = velsandbox.TestCA(cls.tmp)
        cls.origins = velsandbox.Origins(cls.ca)
        cls.cwd = os.path.join(cls.tmp, "cwd")
        os.makedirs(os.path.join(cls.cwd, "bin", "tg5040"))
        shutil.copy(cls.ca.ca_pem, os.path.join(cls.cwd, "bin", "tg5040", "vel-mv-ca.pem"))

    @classmethod
    def tearDownClass(cls):
        cls.origins.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def install_standin(cls, cwd):
        """Puts the scripted yt-dlp where the worker looks first: bin/tg5040/yt-dlp."""
        target = os.path.join(cwd, "bin", "tg5040", "yt-dlp")
        shutil.copy(STANDIN, target)
        os.chmod(target, 0o755)

    def setUp(self):
        self.standin = {"VEL_FAKE_YTDLP_MODE": "fail",
                        "VEL_FAKE_YTDLP_LOG": os.path.join(self.tmp, "standin-%s.log" % self.id()),
                        "VEL_FAKE_YTDLP_PIDS": os.path.join(self.tmp, "standin-%s.pids" % self.id())}
        self.worker = Worker(self.cwd, self.worker_env())
        self.request = 100

    def restart_worker(self, mode=None, dump=None, cwd=None):
        """A new worker whose yt-dlp stand-in runs in `mode` and prints `dump` (a dict or bytes)."""
        self.worker.close()
        if mode:
            self.standin["VEL_FAKE_YTDLP_MODE"] = mode
        if dump is not None:
            path = os.path.join(self.tmp, "dump-%s.json" % self.id())
            with open(path, "wb") as f:
                f.write(dump if isinstance(dump, bytes) else json.dumps(dump).encode())
            self.standin["VEL_FAKE_YTDLP_DUMP"] = path
        self.worker = Worker(cwd or self.cwd, self.worker_env())

    def standin_calls(self):
        """The argument lists the stand-in was started with, in order."""
        try:
            with open(self.standin["VEL_FAKE_YTDLP_LOG"]) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def standin_pids(self):
        try:
            with open(self.standin["VEL_FAKE_YTDLP_PIDS"]) as f:
                return [int(x) for x in f.read().split()]
        except FileNotFoundError:
            return []

    def tearDown(self):
        self.worker.close()
        for ev in self.worker.seen:
            self.assertNoLink(ev)

    def worker_env(self):
        env = os.environ.copy()
        env["TMPDIR"] = self.tmp
        env.update(self.standin)
        return env

    def assertNoLink(self, ev):
        msg = ev.get("message")
        if isinstance(msg, str):
            for t in LINK_TEXT:
                self.assertNotIn(t, msg, ev)

    def prepare(self, source, quality=720, timeout=20):
        self.request += 1
        self.worker.send(cmd="prepare", source=source, quality=quality, request=self.request)
        return self.worker.answer(self.request, timeout)

    def final(self, events):
        return events[-1]

    def assertError(self, events, message):
        last = events[-1]
        self.assertEqual(last["event"], "error", events)
        self.assertEqual(last["message"], message, events)
        self.assertEqual(last["code"], "stream_unavailable", events)
