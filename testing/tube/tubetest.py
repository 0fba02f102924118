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
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
import built  # noqa: E402
import hostile_media  # noqa: E402

ENGINE = built.path("libtube-engine.so")
HOST = built.path("tube-host")


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True)


# 8 s of picture and tone, H.264 and AAC: the clips below that differ only in how they are written.
CLIP_8S = ["-f", "lavfi", "-i", "testsrc2=s=320x180:r=30", "-f", "lavfi", "-i", "sine=f=440:r=44100", "-t", "8",
           "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-c:a", "aac", "-ar", "44100"]
# name -> ffmpeg arguments producing it (output path appended).
CLIPS = {
    # 8 s H.264/AAC clip, keyframe every second.
    "clip.mp4": CLIP_8S + ["-movflags", "+faststart"],
    # The same 8 s written as a live Matroska stream: no duration anywhere, a source of unknown length.
    "unknown_length.mkv": CLIP_8S + ["-live", "1"],
    "video_only.mp4": ["-f", "lavfi", "-i", "testsrc2=s=320x180:r=30", "-t", "8", "-c:v", "libx264",
                       "-preset", "ultrafast", "-g", "30", "-an", "-movflags", "+faststart"],
    "audio.m4a": ["-f", "lavfi", "-i", "sine=f=660:r=48000", "-t", "8", "-c:a", "aac", "-ar", "48000",
                  "-movflags", "+faststart"],
    # About 2 MB/s of noisy picture: two 10 MiB ranges, all of it fits in the video queue.
    "big_video.mp4": ["-f", "lavfi", "-i", "testsrc2=s=640x360:r=30,noise=alls=30:allf=t", "-t", "8",
                      "-c:v", "libx264", "-preset", "ultrafast", "-qp", "34", "-g", "30", "-an",
                      "-movflags", "+faststart"],
    # A fragment every 100 ms, and the whole clip in one fragment.
    "frag_many.mp4": CLIP_8S + ["-movflags", "+empty_moov+default_base_moof", "-frag_duration", "100000"],
    "frag_one.mp4": CLIP_8S + ["-movflags", "+empty_moov", "-frag_duration", "2000000000"],
    # Three minutes, for memory bounds.
    "long.mp4": ["-f", "lavfi", "-i", "testsrc2=s=320x180:r=30", "-f", "lavfi", "-i", "sine=f=440:r=44100",
                 "-t", "180", "-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-c:a", "aac", "-b:a", "96k",
                 "-movflags", "+faststart"],
}


def numbered(seconds):
    """A 640x360 30 fps clip whose top 90 rows carry the frame number as ten 64-pixel bit blocks
    (white = 1), keyframes exactly every second, with a 440 Hz tone."""
    pic = ("nullsrc=s=640x360:r=30,geq=lum='if(lt(Y\\,90)\\,255*mod(floor(N/pow(2\\,floor(X/64)))\\,2)"
           "\\,40+mod(X+N*4\\,160))':cb=128:cr=128")
    return ["-f", "lavfi", "-i", pic, "-f", "lavfi", "-i", "sine=f=440:r=44100", "-t", str(seconds),
            "-c:v", "libx264", "-preset", "ultrafast", "-qp", "20", "-x264-params", "keyint=30:min-keyint=30:scenecut=0",
            "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar", "44100", "-movflags", "+faststart"]


# name -> (source clip, ffmpeg arguments) for streams split out of a clip without re-encoding.
SPLITS = {
    "num_video.mp4": ("num.mp4", ["-an", "-c", "copy", "-movflags", "+faststart"]),
    "num_audio.m4a": ("num.mp4", ["-vn", "-c", "copy", "-movflags", "+faststart"]),
    "num30_video.mp4": ("num30.mp4", ["-an", "-c", "copy", "-movflags", "+faststart"]),
    "num30_audio.m4a": ("num30.mp4", ["-vn", "-c", "copy", "-movflags", "+faststart"]),
    # MPEG-TS: its time stamps start at about 1.4 s, not at 0.
    "num.ts": ("num.mp4", ["-c", "copy", "-f", "mpegts"]),
}
CLIPS_NUMBERED = {"num.mp4": 6, "num30.mp4": 30}
# Files that cannot be made at test time (testing/fixtures/README.md), and files made from them.
CHECKED_IN = {"moov-1867-bytes.mp4": hostile_media.FIXTURE}
MADE_FROM_CHECKED_IN = {"sidx_into_mdat.m4a": hostile_media.sidx_into_mdat,
                        "many_tracks.mp4": hostile_media.many_tracks,
                        "fragment_before_movie.m4a": hostile_media.fragment_before_movie}


class Fixtures:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tube-fx-")
        atexit.register(shutil.rmtree, self.dir, True)

    def path(self, name):
        p = os.path.join(self.dir, name)
        if not os.path.exists(p):
            if name == "rate_change.aac":
                # 3 s at 44.1 kHz, then 3 s at 48 kHz, in one ADTS stream.
                parts = []
                for rate in (44100, 48000):
                    part = os.path.join(self.dir, "part%d.aac" % rate)
                    ffmpeg("-f", "lavfi", "-i", "sine=f=440:r=%d" % rate, "-t", "3", "-c:a", "aac", "-ar", str(rate),
                           "-f", "adts", part)
                    parts.append(part)
                with open(p, "wb") as out:
                    for part in parts:
                        with open(part, "rb") as f:
                            out.write(f.read())
            elif name == "unknown_codec.mp4":
                # The sample entry renamed to a code no decoder knows.
                with open(self.path("video_only.mp4"), "rb") as f:
                    data = f.read()
                assert data.count(b"avc1") >= 1
                with open(p, "wb") as f:
                    f.write(data.replace(b"avc1", b"zzz9"))
            elif name in CHECKED_IN:
                shutil.copyfile(CHECKED_IN[name], p)
            elif name in MADE_FROM_CHECKED_IN:
                MADE_FROM_CHECKED_IN[name](p)
            elif name in SPLITS:
                src, args = SPLITS[name]
                ffmpeg("-i", self.path(src), *args, p)
            elif name in CLIPS_NUMBERED:
                ffmpeg(*numbered(CLIPS_NUMBERED[name]), p)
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

    def paints(self):
        return self.kind("paint")

    def after_action(self, name, nth=0, kind=None):
        """The items that came after the nth action called `name` (up to the next action of any name),
        in the order the host wrote them, which is the order things happened in; optionally only those
        of one kind. Times are not used, since on a busy machine a line's time may lag its place."""
        out, seen, inside = [], -1, False
        for i in self.items:
            if i["k"] == "action":
                if inside:
                    break
                if i["name"] == name:
                    seen += 1
                    inside = seen == nth
                continue
            if inside and (kind is None or i["k"] == kind):
                out.append(i)
        return out

    def spans(self, name, kind="status"):
        """The items of one kind in the order the host wrote them, cut at every action called `name`:
        one list per such action, running up to the next one."""
        out = []
        for i in self.items:
            if i["k"] == "action" and i["name"] == name:
                out.append([])
            elif out and i["k"] == kind:
                out[-1].append(i)
        return out

    def first_state_time(self, state):
        for s in self.statuses():
            if s["state"] == state:
                return s["t"]
        return None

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
    fixtures = ()       # made before the tests of the class run
    serve = False       # a range server over the fixture folder as cls.srv

    @classmethod
    def setUpClass(cls):
        if TubeCase.fx is None:
            TubeCase.fx = Fixtures()
        for name in cls.fixtures:
            cls.fx.path(name)
        if cls.serve:
            cls.srv = RangeServer(cls.fx.dir)

    @classmethod
    def tearDownClass(cls):
        if cls.serve:
            cls.srv.close()

    def assertStateReached(self, trace, state):
        self.assertIn(state, trace.states(), "states seen: %s\nlogs: %s" % (sorted(set(trace.states())), trace.logs()))


def av_diffs_ms(trace, fps=30.0, since=0.0):
    """Differences between the painted frame's time and the clock, in ms, while playing."""
    return [abs(p["frame"] / fps - p["position"]) * 1000 for p in trace.paints()
            if p["state"] == 3 and p["t"] >= since and p.get("frame", -1) >= 0]


def p95(values):
    values = sorted(values)
    return values[int(0.95 * (len(values) - 1))] if values else float("inf")


def read_s16(path):
    """The disk audio driver's file: interleaved signed 16-bit stereo; returns the left channel."""
    import array
    a = array.array("h")
    with open(path, "rb") as f:
        a.frombytes(f.read())
    return a[0::2]
