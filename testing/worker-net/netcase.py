"""Shared set-up for the worker's network tests: a sandbox with fake origins and a running mv-worker.

Each test module calls `enter()` first (which re-runs it inside a fresh sandbox), then uses
`WorkerCase` as its unittest base class: one origin set per class, one worker per test (a
`worker_client.Worker`), started in a working directory that holds the test CA as
"bin/tg5040/vel-mv-ca.pem".
"""

import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sandbox"))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
import velsandbox  # noqa: E402
from worker_client import Worker  # noqa: E402

# An MP4 that begins with a real "ftyp" box; the rest only needs to be long.
MP4 = (b"\x00\x00\x00\x18ftypisom\x00\x00\x02\x00isomiso2" + b"\x00\x00\x00\x08free" +
       bytes(range(256)) * 256)
STANDIN = os.path.join(HERE, "..", "yt-dlp-standin", "yt-dlp")


def enter(script):
    velsandbox.reexec_inside(script)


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
        self.assertEqual(self.worker.messages_with_links(), [])

    def worker_env(self):
        env = os.environ.copy()
        env["TMPDIR"] = self.tmp
        env.update(self.standin)
        return env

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
