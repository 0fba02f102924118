"""Runs the real mv-worker for black-box tests and speaks its JSON lines.

A worker can run inside a private mount namespace (as root) in which a tmpfs stands in for the SD card
at /mnt/SDCARD, so the machine's own /mnt is never touched. Every worker gets its own TMPDIR, so a test
can see the worker root appear and disappear.
"""
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
import built  # noqa: E402

WORKER = built.path("mv-worker")
TESTHOOKS = built.path("mv-worker-testhooks")

HELLO = b'{"event":"hello","hardware_tested":false,"request":0,"version":"2.0.2"}'


def is_root():
    return os.geteuid() == 0


class Worker:
    """One running worker. `sdcard` is a shell snippet run inside the namespace after the stand-in card
    is mounted (None: run without a namespace); `env` adds to the worker's environment."""

    def __init__(self, binary=None, sdcard=None, args=(), env=None):
        self.binary = binary or WORKER
        self.tmpdir = tempfile.mkdtemp(prefix="mvw-test-")
        env = dict(os.environ, **(env or {}), TMPDIR=self.tmpdir)
        # As root the worker always runs in a private network namespace with no interface up, so no
        # test here can ever reach past this machine, and with a private mount namespace for the card.
        self.namespaced = sdcard is not None or is_root()
        if self.namespaced:
            card = ("mount -t tmpfs tmpfs /mnt; mkdir /mnt/SDCARD; cd /mnt/SDCARD; " + sdcard + "; "
                    if sdcard is not None else "")
            script = "set -e; " + card + 'cd "$WORKDIR"; exec "$0" "$@"'
            env["WORKDIR"] = self.tmpdir
            argv = ["unshare", "--net", "--mount", "--fork", "sh", "-c", script, self.binary, *args]
        else:
            argv = [self.binary, *args]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, cwd=self.tmpdir)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    # Input.
    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, obj):
        self.send_raw(json.dumps(obj).encode() + b"\n")

    def close_input(self):
        self.proc.stdin.close()

    # Output.
    def line(self, timeout=5):
        """The next output line without its "\\n"; fails on a timeout or the end of output."""
        try:
            got = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no line from the worker within %ss" % timeout)
        if got is None:
            raise AssertionError("the worker closed its output")
        assert got.endswith(b"\n"), got
        return got[:-1]

    def event(self, timeout=5):
        return json.loads(self.line(timeout))

    def no_line_within(self, seconds):
        """True when nothing (not even the end of output) arrives within `seconds`."""
        try:
            got = self.lines.get(timeout=seconds)
        except queue.Empty:
            return True
        self.lines.put(got)
        return False

    def output_ended(self, timeout=5):
        try:
            return self.lines.get(timeout=timeout) is None
        except queue.Empty:
            return False

    # The process.
    def worker_pid(self):
        """The pid of mv-worker itself (inside a namespace it is the child of unshare)."""
        if not self.namespaced:
            return self.proc.pid
        deadline = time.time() + 5
        path = "/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)
        while time.time() < deadline:
            with open(path) as f:
                children = f.read().split()
            if children:
                return int(children[0])
            time.sleep(0.01)
        raise AssertionError("no worker process under unshare")

    def signal(self, sig):
        os.kill(self.worker_pid(), sig)

    def wait(self, timeout=10):
        return self.proc.wait(timeout=timeout)

    def roots(self):
        return [n for n in os.listdir(self.tmpdir) if n.startswith("vel-mv-")]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except (BrokenPipeError, OSError):
                pass
        shutil.rmtree(self.tmpdir, ignore_errors=True)
