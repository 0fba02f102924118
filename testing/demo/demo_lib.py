"""Shared pieces of the demo steps (scripts/demo.d): a song, a stand-in video site that holds its
official video, the media files behind it, a worker in a working directory laid out as on the device,
and one printed line per event.

Everything runs inside the test sandbox (testing/sandbox: a private network and mount namespace with
the real host names on loopback and a test CA), with the stand-ins of the test suite: the video site
and music catalog of the worker's search tests, the stand-in stock player with the real shim, the
stream-copy bridge and the tube host harness. Nothing leaves the machine.

A step prints its events as they come and leaves a one-line summary in the file named by
$VEL_DEMO_SUMMARY (the demo runner prints them all at the end).
"""

import json
import os
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.dirname(HERE)
for sub in ("harness", "sandbox", "worker-net", "worker-search", "worker-session"):
    sys.path.insert(0, os.path.join(TESTING, sub))
import built  # noqa: E402
import velsandbox  # noqa: E402
import searchcase  # noqa: E402
import sessioncase  # noqa: E402
from worker_client import Worker  # noqa: E402

SKIPPED = 77  # the step could not run here (not root); the runner reports it as skipped

# The song the host is playing, and its official video on the stand-in video site.
ARTIST = "Vela Quinn"
TITLE = "Loopback Skies"
SECONDS = 20
VIDEO_ID = "vQLoopSky01"
CHANNEL = "Vela Quinn"
CHANNEL_ID = "UCvelaquinnvelaquinn0001"
VIDEO_TITLE = "Vela Quinn - Loopback Skies (Official Music Video)"
MEDIA = "https://media.vel.test/"

# The media behind the video: one file with picture and sound (360p), and the same song as separate
# picture (480p) and sound streams, the way the site offers both. The pictures show their own time
# stamp, so a picture the engine painted says which moment of the video it is.
MEDIA_FILES = {
    "muxed": "loopback-skies-360p.mp4",
    "video": "loopback-skies-480p-video.mp4",
    "audio": "loopback-skies-audio.m4a",
}
_TONE = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"]
_H264 = ["-c:v", "libx264", "-preset", "veryfast", "-crf", "28", "-g", "30", "-pix_fmt", "yuv420p"]
_AAC = ["-c:a", "aac", "-ar", "44100"]


def _pictures(w, h):
    # The time stamp of testsrc2 has a fixed size in pixels: draw small, then enlarge.
    return ["-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=30,scale=%d:%d:flags=neighbor" % (w // 2, h // 2, w, h)]


# ---------------------------------------------------------------------------------------------------
# Output


class Show:
    """One line per event, each with the seconds since the step began."""

    def __init__(self):
        self.t0 = time.monotonic()

    def __call__(self, text):
        print("%6.2fs  %s" % (time.monotonic() - self.t0, text), flush=True)


show = Show()


def summary(text):
    """The step's one-line summary, for the runner's table at the end."""
    path = os.environ.get("VEL_DEMO_SUMMARY")
    if path:
        with open(path, "w") as f:
            f.write(text.replace("\n", " ") + "\n")


# Keys shown first, so that a line cut at the screen's edge keeps what changes from event to event.
FIRST_KEYS = ("event", "request", "stage", "message", "position_ms", "duration_ms", "playing", "paused",
              "official_match", "dash", "height", "channel_id", "video_url", "audio_url", "muxed_url")


def compact(event):
    """An event as compact JSON, the keys above first and the rest in the worker's (sorted) order."""
    keys = [k for k in FIRST_KEYS if k in event] + sorted(k for k in event if k not in FIRST_KEYS)
    return json.dumps({k: event[k] for k in keys}, separators=(",", ":"), ensure_ascii=False)


class StepFailed(Exception):
    pass


def run_step(script, body):
    """Runs `body(build)` inside a fresh sandbox; a failure prints its reason and becomes the summary.
    Without root the step says so and is skipped."""
    if not velsandbox.inside() and os.geteuid() != 0:
        print("skipped: this step needs root, for the private network and mount namespaces of the "
              "stand-in internet and SD card (run: sudo make demo)", flush=True)
        summary("needs root (sudo make demo)")
        sys.exit(SKIPPED)
    velsandbox.reexec_inside(script)
    build = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else "build")
    built.use_build(build)
    try:
        body(build)
    except StepFailed as e:
        show("FAILED: %s" % e)
        summary("FAILED: %s" % e)
        sys.exit(1)
    except Exception as e:  # a broken step must still say what broke
        traceback.print_exc(file=sys.stdout)
        summary("FAILED: %r" % e)
        sys.exit(1)


def binary(name):
    """The path of a built file of the step's build folder."""
    try:
        return built.path(name)
    except built.NotBuilt as e:
        raise StepFailed(str(e)) from None


# ---------------------------------------------------------------------------------------------------
# Media


def media(build):
    """{kind: path} of the media files, made once by ffmpeg and kept in <build>/demo/media."""
    folder = os.path.join(build, "demo", "media")
    os.makedirs(folder, exist_ok=True)
    out = {k: os.path.join(folder, name) for k, name in MEDIA_FILES.items()}
    both = os.path.join(folder, "loopback-skies-480p.%s.mp4" % _OWN)
    jobs = []
    if not os.path.exists(out["muxed"]):
        jobs.append((out["muxed"], _pictures(640, 360) + _TONE + _H264 + _AAC))
    if not (os.path.exists(out["video"]) and os.path.exists(out["audio"])):
        jobs.append((both, _pictures(848, 480) + _TONE + _H264 + _AAC))
    if jobs:
        show("making the video's media files with ffmpeg (kept in %s)" % folder)
    procs = [(target, _ffmpeg(args + ["-t", str(SECONDS), "-movflags", "+faststart"], target)) for target, args in jobs]
    for target, proc in procs:
        _finish(proc, target)
    if any(t == both for t, _ in jobs):
        # The separate streams are the two halves of one file, copied without re-encoding.
        _finish(_ffmpeg(["-i", both, "-an", "-c", "copy", "-movflags", "+faststart"], out["video"]), out["video"])
        _finish(_ffmpeg(["-i", both, "-vn", "-c", "copy", "-movflags", "+faststart"], out["audio"]), out["audio"])
        os.unlink(both)
    return out


# Names of this process's unfinished files. Two steps (or tests) may make the same file at once, each
# in a sandbox of its own where process ids repeat: a random name keeps them apart, the last rename wins.
_OWN = os.urandom(6).hex()


def _partial(target):
    return "%s.part-%s%s" % (target, _OWN, os.path.splitext(target)[1])


def _ffmpeg(args, target):
    return subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-y"] + args + [_partial(target)])


def _finish(proc, target):
    if proc.wait() != 0:
        raise StepFailed("ffmpeg could not make %s" % target)
    os.replace(_partial(target), target)


def probe(path):
    """(a short description of a media file's container and streams, its length in seconds), read by
    ffprobe."""
    out = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_streams", "-show_format", path],
                         capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise StepFailed("ffprobe cannot read %s: %s" % (path, out.stderr.strip()[:80]))
    info = json.loads(out.stdout)
    parts = []
    for s in info.get("streams", []):
        if s.get("codec_type") == "video":
            parts.append("%s %sx%s" % (s.get("codec_name"), s.get("width"), s.get("height")))
        elif s.get("codec_type") == "audio":
            parts.append("%s %s Hz" % (s.get("codec_name"), s.get("sample_rate")))
    fmt = info.get("format", {})
    return "%s: %s" % (fmt.get("format_name", "?"), " + ".join(parts) or "no streams"), float(fmt.get("duration") or 0)


def shown_path(path):
    """A path as short as it can be said from here (the demo runs in the source tree)."""
    rel = os.path.relpath(path)
    return rel if not rel.startswith("..") else path


# ---------------------------------------------------------------------------------------------------
# The video site


class Site(searchcase.SearchCase):
    """The stand-in video site of the worker's search tests, scripted for the song: three search
    results of which one is the official video, its player data with a single 360p file and separate
    480p picture and sound streams, and the media behind them on media.vel.test. The class is used as a
    fixture (`open`/`close`), not run as a test."""

    @classmethod
    def open(cls, build):
        files = media(build)
        cls.setUpClass()
        data = {}
        for kind, path in files.items():
            with open(path, "rb") as f:
                data[kind] = f.read()
        routes = {"muxed": ("m-%s.mp4", "video/mp4"), "video": ("v-%s.mp4", "video/mp4"),
                  "audio": ("a-%s.m4a", "audio/mp4")}
        for kind, (name, ctype) in routes.items():
            cls.origins.route("media.vel.test", "/" + name % VIDEO_ID, velsandbox.serve_bytes(data[kind], ctype))
        R = searchcase.renderer
        verified = "BADGE_STYLE_TYPE_VERIFIED"
        length = "0:%02d" % SECONDS
        cls.results = [
            (R("vQLyrics001", "%s - %s (Lyrics)" % (ARTIST, TITLE), length=length, channel="Lyric Vault",
               channel_id="UClyricvaultlyricvault01"), "lyrics from a fan channel"),
            (R("vQLivePier1", "%s - %s (Live at the Pier)" % (ARTIST, TITLE), length=length, channel=CHANNEL,
               channel_id=CHANNEL_ID, badge=verified), "a live version"),
            (R(VIDEO_ID, VIDEO_TITLE, length=length, channel=CHANNEL, channel_id=CHANNEL_ID, badge=verified),
             "the official video"),
        ]
        cls.query = "%s %s official music video" % (ARTIST, TITLE)
        cls.api.set(cls.query, searchcase.api_reply([r for r, _ in cls.results]))
        reply = searchcase.player_reply(VIDEO_ID, VIDEO_TITLE, author=CHANNEL, channel_id=CHANNEL_ID,
                                        seconds=str(SECONDS))
        reply["streamingData"]["formats"][0]["contentLength"] = str(len(data["muxed"]))
        reply["streamingData"]["adaptiveFormats"] = [
            {"url": MEDIA + routes["video"][0] % VIDEO_ID, "mimeType": 'video/mp4; codecs="avc1.4d401e"',
             "itag": 135, "height": 480, "fps": 30, "contentLength": str(len(data["video"]))},
            {"url": MEDIA + routes["audio"][0] % VIDEO_ID, "mimeType": 'audio/mp4; codecs="mp4a.40.2"',
             "itag": 140, "bitrate": 129000, "audioSampleRate": "44100", "contentLength": str(len(data["audio"]))},
        ]
        cls.player.set(VIDEO_ID, reply)
        show("video site: \"%s\" finds %s" % (cls.query, ", ".join(d for _, d in cls.results)))
        show("video site: the official video comes as one 360p file, and as 480p picture and sound apart")
        return cls

    @classmethod
    def close(cls):
        cls.tearDownClass()


# ---------------------------------------------------------------------------------------------------
# The worker


class DemoWorker:
    """mv-worker in the site's working directory, whose bin/tg5040 holds what the device's does: the
    stand-in stock player, the real shim and bridge, the test CA, and the scripted yt-dlp stand-in
    (which the worker only runs when the site's player data fails). Every event is printed."""

    def __init__(self, site, **player_knobs):
        self.site = site
        bindir = os.path.join(site.cwd, "bin", "tg5040")
        for name in ("tplayerdemo", "libvel-mv.so", "vel-mv-remux.elf"):
            link = os.path.join(bindir, name)
            if not os.path.lexists(link):
                os.symlink(binary(name), link)
        site.install_standin(site.cwd)
        home = os.path.join(site.tmp, "home")
        os.makedirs(home, exist_ok=True)
        with open(os.path.join(home, ".asoundrc"), "w") as f:
            f.write(sessioncase.ASOUNDRC_NULL)  # the stand-in player's sound goes to ALSA's null device
        self.trace_path = os.path.join(site.tmp, "player-trace")
        self.trace_at = 0
        env = {k: v for k, v in os.environ.items() if not k.startswith(("VEL_STANDIN_", "VEL_MV_"))}
        binary("mv-worker")  # a missing worker fails the step with its own reason
        env.update(TMPDIR=site.tmp, HOME=home, VEL_STANDIN_TRACE=self.trace_path, VEL_FAKE_YTDLP_MODE="fail",
                   VEL_FAKE_YTDLP_LOG=os.path.join(site.tmp, "yt-dlp.log"))
        env.update({k: str(v) for k, v in player_knobs.items()})
        self.worker = Worker(site.cwd, env)
        show("<- " + compact(self.worker.seen[0]))
        self.request = 0
        self.events = []       # every event after "hello"
        self.player_lines = []  # the stand-in player's calls shown so far

    def send(self, cmd, **fields):
        self.request += 1
        line = dict(cmd=cmd, request=self.request, **fields)
        show("-> " + json.dumps(line, separators=(",", ":")))
        self.worker.send(line)
        return self.request

    def until(self, predicate, timeout, what):
        """Prints events (and the player's calls) until one matches `predicate`; returns it."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.player_calls()
            ev = self.worker.next(min(0.1, max(0.0, end - time.monotonic())))
            if ev is None:
                if self.worker.ended:
                    raise StepFailed("mv-worker ended while waiting for %s" % what)
                continue
            self.events.append(ev)
            show("<- " + compact(ev))
            if predicate(ev):
                self.player_calls()
                return ev
        raise StepFailed("no %s within %d s" % (what, timeout))

    def answer(self, request, names, timeout=30):
        ev = self.until(lambda e: e.get("request") == request and e.get("event") in names + ("error",),
                        timeout, " or ".join(names))
        if ev["event"] == "error":
            raise StepFailed("%s: %s" % (ev.get("code"), ev.get("message")))
        return ev

    def prepare_song(self, quality):
        """"prepare" of the song with no link: the automatic official-video lookup."""
        r = self.send("prepare", source="auto", artist=ARTIST, title=TITLE, duration_ms=SECONDS * 1000,
                      quality=quality)
        ready = self.answer(r, ("ready",))
        if not ready.get("official_match"):
            raise StepFailed("the lookup's video is not confirmed as the official one")
        return ready

    # The stand-in player's calls that show the shim at work (position polls left out).
    PLAYER_CALLS = ("TPlayerCreate", "TPlayerStart", "TPlayerPause", "TPlayerSeekTo", "TPlayerSetVolume",
                    "TPlayerDestroy", "demo start", "demo layer", "demo media", "demo shutdown")

    def player_calls(self):
        """Prints the stand-in player's new calls since the last look."""
        try:
            with open(self.trace_path, "rb") as f:
                f.seek(self.trace_at)
                data = f.read()
        except FileNotFoundError:
            return
        done = data.rfind(b"\n") + 1
        self.trace_at += done
        for raw in data[:done].splitlines():
            line = raw.decode("utf-8", "replace")
            if line.startswith(self.PLAYER_CALLS):
                self.player_lines.append(line)
                show("   player: " + line)

    def wait_player(self, prefix, count, timeout, what):
        """Prints events until the player's trace holds `count` calls that begin with `prefix`."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.player_calls()
            if len([c for c in self.player_lines if c.startswith(prefix)]) >= count:
                return [c for c in self.player_lines if c.startswith(prefix)]
            ev = self.worker.next(0.1)
            if ev is not None:
                self.events.append(ev)
                show("<- " + compact(ev))
        raise StepFailed("no %s within %d s" % (what, timeout))

    def quit(self):
        show('-> {"cmd":"quit"}')
        self.worker.close()
        show("mv-worker exited with status %s" % self.worker.wait())


def with_site(build, body):
    """Runs body(site, build) with the video site up, and takes it down after."""
    site = Site.open(build)
    try:
        return body(site)
    finally:
        site.close()
