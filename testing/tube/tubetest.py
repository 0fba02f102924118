"""Shared pieces of the tube engine's black-box tests: media fixtures made by ffmpeg at test time,
the loopback range server, and runs of the tube-host harness parsed into a trace."""
import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("TUBE_BIN", os.path.join(HERE, "..", "..", "build", "bin"))
ENGINE = os.path.join(BIN, "libtube-engine.so")
HOST = os.path.join(BIN, "tube-host")


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True)


# name -> ffmpeg arguments producing it (output path appended).
CLIPS = {
    # 8 s H.264/AAC clip, keyframe every second.
    "clip.mp4": ["-f", "lavfi", "-i", "testsrc2=s=320x180:r=30", "-f", "lavfi", "-i", "sine=f=440:r=44100",
                 "-t", "8", "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-c:a", "aac", "-ar", "44100",
                 "-movflags", "+faststart"],
    "video_only.mp4": ["-f", "lavfi", "-i", "testsrc2=s=320x180:r=30", "-t", "8", "-c:v", "libx264",
                       "-preset", "ultrafast", "-g", "30", "-an", "-movflags", "+faststart"],
    "audio.m4a": ["-f", "lavfi", "-i", "sine=f=660:r=48000", "-t", "8", "-c:a", "aac", "-ar", "48000",
                  "-movflags", "+faststart"],
    # About 2 MB/s of noisy picture: two 10 MiB ranges, all of it fits in the video queue.
    "big_video.mp4": ["-f", "lavfi", "-i", "testsrc2=s=640x360:r=30,noise=alls=30:allf=t", "-t", "8",
                      "-c:v", "libx264", "-preset", "ultrafast", "-qp", "34", "-g", "30", "-an",
                      "-movflags", "+faststart"],
    # Three minutes, for memory bounds.
    "long.mp4": ["-f", "lavfi", "-i", "testsrc2=s=320x180:r=30", "-f", "lavfi", "-i", "sine=f=440:r=44100",
                 "-t", "180", "-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-c:a", "aac", "-b:a", "96k",
                 "-movflags", "+faststart"],
}


class Fixtures:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tube-fx-")
        atexit.register(shutil.rmtree, self.dir, True)

    def path(self, name):
        p = os.path.join(self.dir, name)
        if not os.path.exists(p):
            if name == "unknown_codec.mp4":
                # The sample entry renamed to a code no decoder knows.
                with open(self.path("video_only.mp4"), "rb") as f:
                    data = f.read()
                assert data.count(b"avc1") >= 1
                with open(p, "wb") as f:
                    f.write(data.replace(b"avc1", b"zzz9"))
            else:
                ffmpeg(*CLIPS[name], p)
        return p


class RangeServer:
    """The loopback server over a fixture directory, with its request log and fault file."""

    def __init__(self, root):
        self.root = root
        fd, self.log = tempfile.mkstemp(prefix="tube-log-")
        os.close(fd)
        self.faults = self.log + ".faults"
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "range_server.py"), root, self.log,
                                      self.faults], stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def set_faults(self, faults):
        with open(self.faults, "w") as f:
            json.dump(faults, f)

    def requests(self, name=None):
        with open(self.log) as f:
            entries = [json.loads(line) for line in f if line.strip()]
        if name is not None:
            entries = [e for e in entries if e["path"] == "/" + name]
        return entries

    def clear(self):
        open(self.log, "w").close()

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        for p in (self.log, self.faults):
            if os.path.exists(p):
                os.unlink(p)


class Trace:
    def __init__(self, lines, stderr):
        self.items = []
        for line in lines.splitlines():
            try:
                self.items.append(json.loads(line))
            except ValueError:
                pass
        self.stderr = stderr

    def kind(self, k):
        return [i for i in self.items if i["k"] == k]

    def statuses(self):
        return self.kind("status")

    def logs(self):
        return [i["line"] for i in self.kind("log")]

    def states(self):
        return [s["state"] for s in self.statuses()]

    def last(self):
        return self.statuses()[-1]

    def done(self):
        d = self.kind("done")
        return d[0] if d else None


def run_host(args, timeout=120, env=None):
    e = dict(os.environ)
    e.setdefault("SDL_AUDIODRIVER", "dummy")
    if env:
        e.update(env)
    cmd = [HOST, "--engine=" + ENGINE, *args]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=e)
    if r.returncode != 0:
        raise AssertionError("tube-host failed (%d): %s" % (r.returncode, r.stderr))
    return Trace(r.stdout, r.stderr)


class TubeCase(unittest.TestCase):
    fx = None

    @classmethod
    def setUpClass(cls):
        if TubeCase.fx is None:
            TubeCase.fx = Fixtures()

    def assertStateReached(self, trace, state):
        self.assertIn(state, trace.states(), "states seen: %s\nlogs: %s" % (sorted(set(trace.states())), trace.logs()))
