"""Shared set-up for the black-box tests of stock-player sessions.

Each test module calls `enter()` first, which re-runs it inside a fresh sandbox (private network,
mount and PID namespaces, a tmpfs SD card at /mnt/SDCARD; see testing/sandbox). A test then starts the
real mv-worker in a working directory whose bin/tg5040 holds links to the stand-in `tplayerdemo`
(testing/shim/tplayerdemo.cc, knobs VEL_STANDIN_*) and the real shim `libvel-mv.so`, with HOME at a
folder whose .asoundrc makes ALSA's default device a null device, and a trace file of the stand-in's
calls. The worker hands its own environment to the player, so the stand-in's knobs are set on the
worker.
"""

import json
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sandbox"))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
import built  # noqa: E402
import velsandbox  # noqa: E402
from worker_client import Worker  # noqa: E402

CLIP = "/mnt/SDCARD/Videos/clip.mp4"
ASOUNDRC_NULL = "pcm.!default { type null }\nctl.!default { type hw card 0 }\n"


def enter(script):
    for name in ("mv-worker", "tplayerdemo", "libvel-mv.so", "vel-mv-remux.elf"):
        built.path(name)  # fails here, before the sandbox, when one is missing
    velsandbox.reexec_inside(script)


def player_processes():
    """{pid: argv} of every running stand-in player (in the sandbox's own PID namespace)."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                argv = f.read().split(b"\0")
            with open("/proc/%s/stat" % name) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if argv and argv[0].endswith(b"tplayerdemo") and state != "Z":
            out[int(name)] = [a.decode() for a in argv if a]
    return out


class SessionCase(unittest.TestCase):
    """A stand-in SD card, player and shim per test; `start_worker` runs the worker. A class with
    `https` set also gets fake HTTPS origins (`cls.origins`) whose test CA the worker trusts."""

    https = False

    @classmethod
    def setUpClass(cls):
        cls.origins = None
        if cls.https:
            cls.ca_dir = tempfile.mkdtemp(prefix="worker-session-ca-")
            cls.ca = velsandbox.TestCA(cls.ca_dir)
            cls.origins = velsandbox.Origins(cls.ca)

    @classmethod
    def tearDownClass(cls):
        if cls.origins:
            cls.origins.close()
            shutil.rmtree(cls.ca_dir, ignore_errors=True)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="worker-session-")
        self.cwd = os.path.join(self.tmp, "cwd")
        self.bindir = os.path.join(self.cwd, "bin", "tg5040")
        os.makedirs(self.bindir)
        # The stand-in player, the shim, and the stream-copy bridge of split-stream sessions.
        for name in ("tplayerdemo", "libvel-mv.so", "vel-mv-remux.elf"):
            os.symlink(built.path(name), os.path.join(self.bindir, name))
        if self.origins:
            shutil.copy(self.ca.ca_pem, os.path.join(self.bindir, "vel-mv-ca.pem"))
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)
        with open(os.path.join(self.home, ".asoundrc"), "w") as f:
            f.write(ASOUNDRC_NULL)
        self.trace_path = os.path.join(self.tmp, "trace")
        os.makedirs(os.path.dirname(CLIP), exist_ok=True)
        with open(CLIP, "wb") as f:
            f.write(b"\x00\x00\x00\x18ftypisom" + bytes(1000))
        self.worker = None
        self.request = 0
        self.addCleanup(self._finish)

    def _finish(self):
        if self.worker:
            self.worker.close()
            self.assertEqual(self.worker.messages_with_links(), [])
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- the worker ----

    def start_worker(self, **knobs):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("VEL_STANDIN_", "VEL_MV_"))}
        env.update(TMPDIR=self.tmp, HOME=self.home, VEL_STANDIN_TRACE=self.trace_path)
        env.update({k: str(v) for k, v in knobs.items()})
        self.worker = Worker(self.cwd, env)
        return self.worker

    def next_request(self):
        self.request += 1
        return self.request

    def prepare(self, source=CLIP):
        """"prepare" of `source`; returns its "ready"."""
        r = self.next_request()
        self.worker.send(cmd="prepare", source=source, quality=720, request=r)
        got = self.worker.answer(r, 15)
        self.assertEqual(got[-1]["event"], "ready", got)
        return got[-1]

    def start(self, source=CLIP, **fields):
        """"prepare" of `source`, then "start"; returns the start's request number."""
        self.prepare(source)
        r = self.next_request()
        cmd = dict(cmd="start", output="speaker", volume=55, x=0, y=0, w=1024, h=768, request=r)
        cmd.update(fields)
        self.worker.send(**cmd)
        return r

    def send(self, name, **fields):
        r = self.next_request()
        self.worker.send(cmd=name, request=r, **fields)
        return r

    def until(self, predicate, timeout=10.0, what="event"):
        """Events up to and including the first that matches `predicate`."""
        return self.worker.until(predicate, timeout, what)

    def wait_event(self, name, request=None, timeout=10.0):
        """The first event named `name` (for `request`, when given); earlier events are skipped."""
        return self.worker.wait_event(name, request, timeout)

    def wait_state(self, predicate, timeout=10.0):
        return self.until(lambda ev: ev.get("event") == "state" and predicate(ev), timeout, "matching state")[-1]

    # ---- files and processes ----

    def replace_program(self, name, text):
        """Puts an executable file holding `text` in place of `name` in bin/tg5040 (a player or shim
        of the test's own)."""
        path = os.path.join(self.bindir, name)
        os.remove(path)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def roots(self):
        return [os.path.join(self.tmp, n) for n in os.listdir(self.tmp) if n.startswith("vel-mv-")]

    def session_dirs(self):
        out = []
        for root in self.roots():
            out += [os.path.join(root, n) for n in os.listdir(root) if n.startswith("session-")]
        return out

    def trace(self, prefix=""):
        try:
            with open(self.trace_path, errors="replace") as f:
                return [line.rstrip("\n") for line in f if line.startswith(prefix)]
        except FileNotFoundError:
            return []

    def wait_trace(self, prefix, count=1, timeout=5.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            got = self.trace(prefix)
            if len(got) >= count:
                return got
            time.sleep(0.05)
        raise AssertionError("trace never had %d x %r; tail: %s" % (count, prefix, self.trace()[-15:]))

    def wait_control(self, line, timeout=2.0):
        """Waits until the session's control file holds `line` (commands take effect asynchronously)."""
        end = time.monotonic() + timeout
        last = None
        while time.monotonic() < end:
            for d in self.session_dirs():
                try:
                    with open(os.path.join(d, "control")) as f:
                        last = f.read()
                except FileNotFoundError:
                    continue
                if last == line:
                    return
            time.sleep(0.02)
        self.assertEqual(last, line)

    def assertNoPlayer(self, timeout=2.0):
        end = time.monotonic() + timeout
        while player_processes() and time.monotonic() < end:
            time.sleep(0.05)
        self.assertEqual(player_processes(), {})

    def assertSessionGone(self, timeout=0.0):
        """No session directory and no player; `timeout` for a session that ends by itself, whose
        clean-up follows its last event."""
        end = time.monotonic() + timeout
        while self.session_dirs() and time.monotonic() < end:
            time.sleep(0.05)
        self.assertEqual(self.session_dirs(), [])
        self.assertNoPlayer()
