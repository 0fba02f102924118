"""The host's side of mv-worker's JSON lines, for the black-box tests, the demo and the benchmarks.

`Worker` starts the real program (or another build of it, such as the test-hooks one) with pipes on its
standard input and output, as the host does. A thread reads its output; the test takes it line by
line, either as exact bytes (`line`) or as events (`next`, `event`, `until`, `answer`, `wait_event`,
`quiet_for`). Every line taken is kept in `seen` as an event. Waits end on the event they wait for,
or fail when their time is up or the output ends; the end of the output stays seen.

Inside the sandbox (testing/sandbox) a worker runs as it is. Outside it, `unshare` runs the worker in
private network and mount namespaces (as root): no network at all, and with `sdcard` a tmpfs at /mnt
holding /mnt/SDCARD, set up by that shell snippet.

The worker's standard error is dropped unless VEL_WORKER_STDERR is set (then it is this process's).
"""

import collections
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time

import built
from processes import wait_or_kill

HELLO = b'{"event":"hello","hardware_tested":false,"request":0,"version":"2.0.2"}'
_END = None  # the reader's mark for the end of the output


class Worker:
    """One running worker.

    cwd: its working directory. Without one the worker gets a temporary folder of its own as working
        directory and TMPDIR, removed by `close`.
    env: its whole environment (default: this process's).
    binary: the program (default: the build's mv-worker).
    unshare: run it in private network and mount namespaces (needs root); `sdcard` implies it.
    hello: take the first line, which must be the "hello" event (kept raw in `hello_line`).
    """

    def __init__(self, cwd=None, env=None, binary=None, args=(), unshare=False, sdcard=None, hello=True,
                 hello_timeout=10):
        env = dict(os.environ if env is None else env)
        self.own_tmp = None
        if cwd is None:
            self.own_tmp = cwd = tempfile.mkdtemp(prefix="mvw-test-")
            env["TMPDIR"] = cwd
        self.tmpdir = env.get("TMPDIR")
        argv = [binary or built.path("mv-worker"), *args]
        self.namespaced = unshare or sdcard is not None
        if self.namespaced:
            card = ("mount -t tmpfs tmpfs /mnt; mkdir /mnt/SDCARD; cd /mnt/SDCARD; " + sdcard + "; "
                    if sdcard is not None else "")
            env["WORKDIR"] = cwd
            argv = ["unshare", "--net", "--mount", "--fork", "sh", "-c",
                    "set -e; " + card + 'cd "$WORKDIR"; exec "$0" "$@"', *argv]
        stderr = None if os.environ.get("VEL_WORKER_STDERR") else subprocess.DEVNULL
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=stderr)
        self.seen = []
        self.ended = False
        self._lines = queue.Queue()
        self._back = collections.deque()  # lines looked at and put back
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.hello_line = None
        if hello:
            try:
                self.hello_line = self.line(hello_timeout)
                assert self.seen[-1].get("event") == "hello", self.hello_line
            except AssertionError:
                self.close()
                raise

    def _read(self):
        for raw in self.proc.stdout:
            self._lines.put(raw)
        self._lines.put(_END)

    # ---- input ----

    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, obj=None, **fields):
        """One command line: a dict, or its fields as keyword arguments."""
        self.send_raw(json.dumps(dict(obj or {}, **fields)).encode() + b"\n")

    def close_input(self):
        self.proc.stdin.close()

    # ---- output ----

    def _take(self, timeout):
        """The next raw line (with its "\\n"), kept in `seen` as an event; _END at the end of the
        output; False on a timeout."""
        if self._back:
            raw = self._back.popleft()
        elif self.ended:
            return _END
        else:
            try:
                raw = self._lines.get(timeout=max(0.0, timeout))
            except queue.Empty:
                return False
            if raw is _END:
                self.ended = True
                return _END
        try:
            self.seen.append(json.loads(raw))
        except ValueError:
            self.seen.append({"event": "<bad line>", "line": raw})
        return raw

    def _put_back(self, raw):
        self.seen.pop()
        self._back.appendleft(raw)

    def line(self, timeout=5):
        """The next line as bytes, without its "\\n"; fails on a timeout or the end of the output."""
        raw = self._take(timeout)
        if raw is False:
            raise AssertionError("no line from the worker within %ss" % timeout)
        if raw is _END:
            raise AssertionError("the worker closed its output")
        assert raw.endswith(b"\n"), raw
        return raw[:-1]

    def next(self, timeout):
        """The next event; None on a timeout or at the end of the output."""
        raw = self._take(timeout)
        if raw is False or raw is _END:
            return None
        return self.seen[-1]

    def event(self, timeout=5):
        """The next event; fails on a timeout or at the end of the output."""
        return json.loads(self.line(timeout))

    def _events_within(self, seconds):
        """The events that arrive within `seconds`, as they come, until the output ends."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ev = self.next(end - time.monotonic())
            if ev is None:
                return
            yield ev

    def until(self, predicate, timeout=10.0, what="event"):
        """Events up to and including the first that matches `predicate`, in order."""
        out = []
        for ev in self._events_within(timeout):
            out.append(ev)
            if predicate(ev):
                return out
        raise AssertionError("no %s within %ss; got %s" % (what, timeout, json.dumps(out)[-3000:]))

    def answer(self, request, timeout=20, final=("ready", "error")):
        """Events up to and including the final event (by default "ready" or "error") of `request`."""
        return self.until(lambda ev: ev.get("request") == request and ev.get("event") in final,
                          timeout, "answer to request %d" % request)

    def wait_event(self, names, request=None, timeout=10.0):
        """The first event named `names` (a name or a tuple of names), of `request` when given; the
        events before it are passed over."""
        names = (names,) if isinstance(names, str) else tuple(names)
        return self.until(lambda ev: ev.get("event") in names and (request is None or ev.get("request") == request),
                          timeout, "%s%s" % ("/".join(names), "" if request is None else " of request %d" % request))[-1]

    def quiet_for(self, seconds):
        """The events that arrive within `seconds`."""
        return list(self._events_within(seconds))

    def no_line_within(self, seconds):
        """True when nothing (not even the end of the output) arrives within `seconds`; what does arrive
        is left to be taken."""
        raw = self._take(seconds)
        if raw is False:
            return True
        if raw is not _END:
            self._put_back(raw)
        return False

    def output_ended(self, timeout=5):
        """True when the output ends within `timeout` with no line before its end."""
        raw = self._take(timeout)
        if raw is False or raw is _END:
            return raw is _END
        self._put_back(raw)
        return False

    def messages_with_links(self):
        """The events seen whose "message" holds a link, which the worker never shows to the user."""
        return [ev for ev in self.seen
                if isinstance(ev.get("message"), str) and any(t in ev["message"] for t in ("http://", "https://"))]

    # ---- the process ----

    def worker_pid(self):
        """The pid of mv-worker itself (in namespaces, the child of unshare)."""
        if not self.namespaced:
            return self.proc.pid
        deadline = time.monotonic() + 10
        path = "/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)
        while time.monotonic() < deadline:
            with open(path) as f:
                children = f.read().split()
            if children:
                return int(children[0])
            time.sleep(0.01)
        raise AssertionError("no worker process under unshare")

    def signal(self, sig):
        os.kill(self.worker_pid(), sig)

    def wait(self, timeout=10):
        """The exit status (of unshare, in namespaces, which passes the worker's on)."""
        return self.proc.wait(timeout=timeout)

    def roots(self):
        """Names of the worker roots ("vel-mv-*") in its TMPDIR."""
        return [n for n in os.listdir(self.tmpdir) if n.startswith("vel-mv-")]

    def close(self, timeout=5):
        """Ends the worker as the host does ("quit", then the end of its input), killing it if it is
        still there after `timeout`; safe to call on a worker that has ended."""
        try:
            self.send(cmd="quit")
        except (OSError, ValueError):  # gone, or its input already closed
            pass
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        wait_or_kill(self.proc, timeout)
        self._reader.join(5)
        self.proc.stdout.close()
        if self.own_tmp:
            shutil.rmtree(self.own_tmp, ignore_errors=True)
