"""Harness for the shim's black-box tests.

Starts a program with the shim preloaded the way the worker does it: the shim file open as
descriptor 3, LD_PRELOAD=/proc/self/fd/3, VEL_MV_DIR naming a fresh session directory, and
VEL_MV_PCM, VEL_MV_VOLUME and VEL_MV_RECT in the environment. HOME points at a folder of the test
whose .asoundrc makes ALSA's "default" and "plughw:CARD,DEV" null devices (plughw writes into a
file "pcm-CARD-DEV" there), so no test touches the machine's sound configuration.

The shim, the stand-in player and the linger library are the build's (testing/harness/built.py).
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
import built  # noqa: E402
from processes import wait_or_kill  # noqa: E402

SHIM = built.path("libvel-mv.so")
PLAYER = built.path("tplayerdemo")
LINGER = built.path("libvel-test-linger.so")

ASOUNDRC_NULL = """pcm.!default { type null }
ctl.!default { type hw card 0 }
"""

ASOUNDRC_PLUGHW = """pcm.!plughw {
  @args [ CARD DEV SUBDEV ]
  @args.CARD { type string }
  @args.DEV { type integer }
  @args.SUBDEV { type integer default -1 }
  type file
  slave.pcm null
  file { @func concat strings [ "%s/pcm-" $CARD "-" $DEV ] }
  format raw
}
"""

INITIAL_RECT = (64, 80, 896, 504)


def wait_for(predicate, timeout=5.0, step=0.05):
    """Polls `predicate` until it returns a true value; returns that value or None."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return None
        time.sleep(step)


class Session:
    """One process with the shim preloaded, its session directory, HOME and trace file."""

    def __init__(self, argv, env=None, pcm="speaker", volume=None, rect=None, plughw=True,
                 mv_dir=True, preload_extra=None, stdin=subprocess.PIPE, shim=True):
        self.root = tempfile.mkdtemp(prefix="vel-shim-test-")
        self.dir = os.path.join(self.root, "session")
        os.mkdir(self.dir, 0o700)
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home)
        with open(os.path.join(self.home, ".asoundrc"), "w") as f:
            f.write(ASOUNDRC_NULL)
            if plughw:
                f.write(ASOUNDRC_PLUGHW % self.home)
        self.trace_path = os.path.join(self.root, "trace")
        full = {k: v for k, v in os.environ.items() if not k.startswith(("VEL_MV_", "VEL_STANDIN_", "ALSA_"))}
        full["HOME"] = self.home
        full["VEL_STANDIN_TRACE"] = self.trace_path
        preload = "/proc/self/fd/3"
        if preload_extra:
            preload += " " + preload_extra
        if shim:
            full["LD_PRELOAD"] = preload
        else:
            full.pop("LD_PRELOAD", None)
        if mv_dir:
            full["VEL_MV_DIR"] = self.dir
        if pcm is not None:
            full["VEL_MV_PCM"] = pcm
        full["SLATETUBE_PANEL_W"] = "1024"
        full["SLATETUBE_PANEL_H"] = "768"
        if volume is not None:
            full["VEL_MV_VOLUME"] = str(volume)
        if rect is not None:
            full["VEL_MV_RECT"] = rect if isinstance(rect, str) else "%d %d %d %d" % tuple(rect)
        full.update(env or {})
        shim_fd = os.open(SHIM, os.O_RDONLY | os.O_CLOEXEC)
        self.out_path = os.path.join(self.root, "output")
        out = open(self.out_path, "wb")

        def as_descriptor_3():
            if shim_fd != 3:
                os.dup2(shim_fd, 3)
            os.set_inheritable(3, True)  # dup2 onto itself keeps close-on-exec

        try:
            self.proc = subprocess.Popen(argv, env=full, stdin=stdin, stdout=out, stderr=subprocess.STDOUT,
                                         preexec_fn=as_descriptor_3, close_fds=False)
        finally:
            os.close(shim_fd)
            out.close()
        self.sequence = 0

    # ---- files ----

    def status(self):
        """The status line decoded, or None while there is none."""
        try:
            with open(os.path.join(self.dir, "status")) as f:
                text = f.read()
        except FileNotFoundError:
            return None
        if not text.endswith("\n") or text.count("\n") != 1:
            raise AssertionError("status is not one line: %r" % text)
        return json.loads(text)

    def wait_status(self, predicate, timeout=5.0):
        last = [None]

        def check():
            s = self.status()
            last[0] = s
            return s is not None and predicate(s)

        if wait_for(check, timeout):
            return last[0]
        raise AssertionError("status never matched; last: %r\noutput: %s\ntrace tail: %s" % (
            last[0], self.output(), self.trace()[-15:]))

    def trace(self):
        try:
            with open(self.trace_path) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def calls(self, prefix):
        return [line for line in self.trace() if line.startswith(prefix)]

    def wait_trace(self, prefix, count=1, timeout=5.0):
        found = wait_for(lambda: len(self.calls(prefix)) >= count and self.calls(prefix), timeout)
        if not found:
            raise AssertionError("trace never had %d x %r; tail: %s" % (count, prefix, self.trace()[-15:]))
        return found

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def control(self, paused=0, volume=50, rect=INITIAL_RECT, seek_id=0, seek_ms=0, hidden=0, sequence=None,
                word="state"):
        """Replaces "control" whole, as the worker does; returns the sequence used."""
        if sequence is None:
            self.sequence += 1
            sequence = self.sequence
        line = "%d %s %d %d %d %d %d %d %d %d %d\n" % ((sequence, word, paused, volume) + tuple(rect) +
                                                     (seek_id, seek_ms, hidden))
        tmp = os.path.join(self.dir, "control.tmp")
        with open(tmp, "w") as f:
            f.write(line)
        os.rename(tmp, os.path.join(self.dir, "control"))
        return sequence

    def settle(self, passes=2, timeout=3.0):
        """Waits for `passes` more control passes (each asks the player whether it plays once the
        player was started); a player that never started gets a plain wait instead."""
        before = len(self.calls("TPlayerIsPlaying"))
        if before == 0:
            time.sleep(0.2 * (passes + 1))
            return
        if not wait_for(lambda: len(self.calls("TPlayerIsPlaying")) >= before + passes, timeout):
            raise AssertionError("control thread stopped passing")

    # ---- process ----

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def finish(self, timeout=5.0):
        if self.proc.poll() is None and self.proc.stdin:
            try:
                self.send("quit")
            except BrokenPipeError:
                pass
        wait_or_kill(self.proc, timeout)
        if self.proc.stdin:
            self.proc.stdin.close()
        return self.proc.returncode

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc.stdin:
            self.proc.stdin.close()
        shutil.rmtree(self.root, ignore_errors=True)


def player(env=None, media="http://127.0.0.1:9/video.mp4", **kw):
    """The stand-in tplayerdemo with the shim preloaded."""
    return Session([PLAYER, media], env=env, **kw)


class ShimTestCase(unittest.TestCase):
    def setUp(self):
        self.sessions = []

    def tearDown(self):
        for s in self.sessions:
            s.close()

    def player(self, env=None, **kw):
        s = player(env=env, **kw)
        self.sessions.append(s)
        return s

    def session(self, argv, **kw):
        s = Session(argv, **kw)
        self.sessions.append(s)
        return s


def layer_lines(session):
    """The layer requests the display driver received, parsed into dicts per entry."""
    result = []
    for line in session.calls("disp_ioctl"):
        head, _, rest = line.partition(" | ")
        fields = dict(kv.split("=", 1) for kv in head.split()[1:] if "=" in kv)
        entries = []
        for part in (" | " + rest).split(" | ")[1:]:
            part = part.split(" -> ")[0]
            e = dict(kv.split("=", 1) for kv in part.split())
            e["win"] = tuple(int(v) for v in e["win"].split(","))
            entries.append(e)
        fields["result"] = int(line.rsplit(" -> ", 1)[1])
        fields["entries"] = entries
        result.append(fields)
    return result
