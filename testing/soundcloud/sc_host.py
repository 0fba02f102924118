"""A test host for soundcloud-service: starts it the way the host application does and talks to it.

The service gets pipes on standard input and output and, as descriptor 3, one end of a socket pair or
the write end of a pipe, with VEL_SOUNDCLOUD_PCM_FD=3 in its environment. Events are read line by line
and kept raw, so tests can check the exact bytes. PCM packets (16-byte header, then float samples) can
be read from the other end of descriptor 3.
"""
import json
import os
import select
import shutil
import signal
import struct
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sandbox"))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
import built  # noqa: E402
from velsandbox import alive, gone_within  # noqa: E402,F401  (the tests import them from here)
FAKE_YTDLP = os.path.join(HERE, "fake_ytdlp.py")
PLUGIN_FIXTURE = os.path.join(HERE, "fixtures", "plugins")
PLUGIN_FILE = os.path.join("vel", "yt_dlp_plugins", "extractor", "vel_soundcloud.py")

READY_LINE = (b'{"api":"yt-dlp-public-unofficial","build":"Shared-v1.10.3-SoundCloud",'
              b'"credentials_required":false,"event":"ready"}\n')


def service_binary():
    return built.path("soundcloud-service")


class Service:
    """One running soundcloud-service.

    pcm: "socketpair", "pipe", or None (descriptor 3 not open in the service).
    pcm_fd_var: the value of VEL_SOUNDCLOUD_PCM_FD, or None to leave it unset.
    stdin_fd: a descriptor to use as the service's standard input instead of a pipe.
    """

    def __init__(self, env=None, pcm="socketpair", pcm_fd_var="3", stdin_fd=None, cwd=None):
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("VEL_SOUNDCLOUD_")}
        if pcm_fd_var is not None:
            full_env["VEL_SOUNDCLOUD_PCM_FD"] = pcm_fd_var
        full_env.update(env or {})
        actions = []
        self.stdin = None
        if stdin_fd is None:
            r, self.stdin = os.pipe()
            actions.append((os.POSIX_SPAWN_DUP2, r, 0))
            to_close = [r]
        else:
            actions.append((os.POSIX_SPAWN_DUP2, stdin_fd, 0))
            to_close = []
        self.stdout, w = os.pipe()
        actions.append((os.POSIX_SPAWN_DUP2, w, 1))
        to_close.append(w)
        self.pcm = None
        if pcm == "socketpair":
            import socket
            ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
            self._pcm_sock = ours
            self.pcm = ours.fileno()
            child_end = theirs.detach()
            actions.append((os.POSIX_SPAWN_DUP2, child_end, 3))
            to_close.append(child_end)
        elif pcm == "pipe":
            self.pcm, child_end = os.pipe()
            actions.append((os.POSIX_SPAWN_DUP2, child_end, 3))
            to_close.append(child_end)
        else:
            # Whatever this process may have inherited as descriptor 3 (a test runner's pipe) must not
            # reach the service.
            actions.append((os.POSIX_SPAWN_CLOSE, 3))
        if cwd:
            # posix_spawn has no working-directory action before Python 3.13: start through env -C.
            argv = ["env", "-C", cwd, service_binary()]
            program = shutil.which("env")
        else:
            argv = [service_binary()]
            program = service_binary()
        self.pid = os.posix_spawn(program, argv, full_env, file_actions=actions)
        for fd in to_close:
            os.close(fd)
        self._buf = b""
        self.lines = []   # every raw line read so far
        self.status = None

    # -- standard input -------------------------------------------------------------------------------
    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        view = memoryview(data)
        while view:
            n = os.write(self.stdin, view)
            view = view[n:]

    def command(self, obj):
        self.send(json.dumps(obj, separators=(",", ":")) + "\n")

    def close_stdin(self):
        if self.stdin is not None:
            os.close(self.stdin)
            self.stdin = None

    # -- standard output ------------------------------------------------------------------------------
    def read_line(self, timeout=10.0):
        """The next raw line, or None when standard output ended or nothing came in time."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.stdout], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.stdout, 65536)
            if not chunk:
                if self._buf:
                    line, self._buf = self._buf, b""
                    self.lines.append(line)
                    return line
                return None
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        line += b"\n"
        self.lines.append(line)
        return line

    def line_waiting(self):
        """True when a whole line has been read ahead: `read_line` returns it at once, though the
        standard output has nothing more to read (a select on it would not say so)."""
        return b"\n" in self._buf

    def event(self, timeout=10.0):
        line = self.read_line(timeout)
        if line is None:
            return None
        return json.loads(line)

    def no_event(self, wait=0.5):
        """True when nothing arrives within `wait` seconds."""
        return self.read_line(wait) is None

    def rest(self, timeout=10.0):
        """Every remaining line until standard output ends."""
        out = []
        while True:
            line = self.read_line(timeout)
            if line is None:
                return out
            out.append(line)

    # -- descriptor 3 ---------------------------------------------------------------------------------
    def read_pcm_packet(self, timeout=10.0):
        """(stream_id, count, rate, flags, samples) of the next packet, or None."""
        header = self._read_pcm_exact(16, timeout)
        if header is None:
            return None
        stream_id, count, rate, flags = struct.unpack("<IIII", header)
        body = self._read_pcm_exact(4 * count, timeout) if count else b""
        samples = struct.unpack("<%df" % count, body) if count else ()
        return stream_id, count, rate, flags, samples

    def _read_pcm_exact(self, n, timeout):
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.pcm], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.pcm, n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    # -- the process ----------------------------------------------------------------------------------
    def wait(self, timeout=10.0):
        """The exit status (as os.waitstatus_to_exitcode gives it), or None if still running."""
        deadline = time.monotonic() + timeout
        while self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = os.waitstatus_to_exitcode(status)
                break
            if time.monotonic() > deadline:
                return None
            time.sleep(0.01)
        return self.status

    def close(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.wait(5)
        self.close_stdin()
        for fd in (self.stdout,):
            try:
                os.close(fd)
            except OSError:
                pass
        if self.pcm is not None:
            if hasattr(self, "_pcm_sock"):
                self._pcm_sock.close()
            else:
                os.close(self.pcm)
            self.pcm = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def key_order_ok(line):
    """True when every object on the line has its keys in ascending byte order."""
    ok = True

    def hook(pairs):
        nonlocal ok
        keys = [k.encode("utf-8") for k, _ in pairs]
        if keys != sorted(keys):
            ok = False
        return dict(pairs)

    json.loads(line, object_pairs_hook=hook)
    return ok


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode() + b"\n"


def form_encode(text):
    """application/x-www-form-urlencoded as the service writes it (WHATWG: "*-._" kept, "~" encoded)."""
    return urllib.parse.quote_plus(text, safe="*-._").replace("~", "%7E")


def extractor_url(kind, query="", resource="", offset=0, limit=20):
    """The URL the service hands the extractor plug-in for one catalog query."""
    return "velsoundcloud:%s?query=%s&resource=%s&offset=%d&limit=%d" % (
        kind, form_encode(query), form_encode(resource), offset, limit)


class Scratch:
    """A temporary directory with helpers for scripts and plug-in directories."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="vel-sc-test-")
        self._n = 0

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def file(self, name):
        return os.path.join(self.path, name)

    def fake_script(self, **script):
        """Writes a stand-in script; returns the environment that makes the service run it."""
        self._n += 1
        path = self.file("script-%d.json" % self._n)
        with open(path, "w") as f:
            json.dump(script, f)
        return {"VEL_SOUNDCLOUD_YTDLP": FAKE_YTDLP, "VEL_FAKE_YTDLP_SCRIPT": path}

    def log_records(self, log):
        if not os.path.exists(log):
            return []
        with open(log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait_for_runs(self, log, count=1, timeout=10.0):
        """The stand-in's records once `count` runs have logged themselves (or what there is by then)."""
        deadline = time.monotonic() + timeout
        while len(self.log_records(log)) < count and time.monotonic() < deadline:
            time.sleep(0.01)
        return self.log_records(log)

    def plugin_dir(self, kind):
        """A plug-in directory: "present", "missing", "directory" (a directory in the file's place) or
        "link" (a symbolic link to the real file)."""
        root = self.file("plugins-" + kind)
        extractor = os.path.join(root, os.path.dirname(PLUGIN_FILE))
        os.makedirs(extractor, exist_ok=True)
        target = os.path.join(root, PLUGIN_FILE)
        if kind == "present":
            shutil.copy(os.path.join(PLUGIN_FIXTURE, PLUGIN_FILE), target)
        elif kind == "directory":
            os.mkdir(target)
        elif kind == "link":
            real = self.file("real_plugin.py")
            shutil.copy(os.path.join(PLUGIN_FIXTURE, PLUGIN_FILE), real)
            os.symlink(real, target)
        elif kind != "missing":
            raise ValueError(kind)
        return root
