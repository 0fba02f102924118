"""Sessions of remote videos: a single MP4 stream reaches the stand-in player through the loopback
relay, split picture and sound through the "/mv.ts" feed and the real stream-copy bridge, and a seek
in a split-stream session starts the session again at the sought position (also for the tube
engine's hand-over)."""

import json
import os
import re
import subprocess
import sys
import threading
import time
import unittest

import sessioncase
from sessioncase import CLIP, SessionCase, player_processes

sessioncase.enter(__file__)
sys.path.insert(0, os.path.join(sessioncase.HERE, "..", "worker-relay"))
import relaycase  # noqa: E402
from test_tube_split import Player as SplitPlayer  # noqa: E402
import velsandbox  # noqa: E402

MEDIA = "https://media.vel.test/"  # the media host of SplitPlayer's streams
KEYFRAMES_ID = "KEYFRAMES01"  # a split video with a keyframe every second


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + list(args), check=True)


def keyframe_clip():
    """(video MP4, audio M4A) paths of a 6 s clip whose pictures all differ, a keyframe each second."""
    video = relaycase.media_fixtures.scratch("keyframes-v.mp4")
    audio = relaycase.media_fixtures.scratch("keyframes-a.m4a")
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "6", "-c:v", "libx264", "-g", "25",
           "-keyint_min", "25", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-movflags", "+faststart", video)
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "6", "-c:a", "aac",
           "-movflags", "+faststart", audio)
    return video, audio


def frame_hashes(path, frames=None):
    """[(time in ms, hash)] of the decoded pictures of `path`, in order (only the first `frames`)."""
    args = ["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v:0"]
    if frames:
        args += ["-frames:v", str(frames)]
    out = subprocess.run(args + ["-f", "framemd5", "-"], capture_output=True, text=True, timeout=60).stdout
    num, den = 1, 1
    rows = []
    for line in out.splitlines():
        if line.startswith("#tb 0:"):
            num, den = (int(x) for x in line.split(":", 1)[1].strip().split("/"))
        elif line and not line.startswith("#"):
            cells = [c.strip() for c in line.split(",")]
            rows.append((int(cells[2]) * 1000 * num // den, cells[5]))
    return rows


class ByVideo:
    """The player endpoint: the keyframe clip's streams for KEYFRAMES_ID, another reply otherwise."""

    def __init__(self, keyframes, other):
        self.keyframes, self.other = keyframes, other

    def __call__(self, req):
        vid = json.loads(req.body or b"{}").get("videoId")
        return (self.keyframes if vid == KEYFRAMES_ID else self.other)(req)


class RemoteTest(SessionCase):
    https = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.muxed = relaycase.clip("h264_with_audio")
        cls.video = relaycase.clip("h264_faststart")
        cls.audio = relaycase.clip("aac_mp4")
        cls.origins.route("media.vel.test", "/clip.mp4", velsandbox.serve_bytes(cls.muxed))
        cls.origins.route("media.vel.test", "/v.mp4", velsandbox.serve_bytes(cls.video))
        cls.origins.route("media.vel.test", "/a.m4a", velsandbox.serve_bytes(cls.audio, "audio/mp4"))
        cls.keyframe_video, keyframe_audio = keyframe_clip()
        with open(cls.keyframe_video, "rb") as f:
            kv = f.read()
        with open(keyframe_audio, "rb") as f:
            ka = f.read()
        cls.origins.route("media.vel.test", "/k.mp4", velsandbox.serve_bytes(kv))
        cls.origins.route("media.vel.test", "/k.m4a", velsandbox.serve_bytes(ka, "audio/mp4"))
        cls.origins.route("www.youtube.com", "/youtubei/v1/player",
                          ByVideo(SplitPlayer(len(kv), len(ka), "k.mp4", "k.m4a", seconds=6),
                                  SplitPlayer(len(cls.video), len(cls.audio))))

    def copy_path(self):
        return os.path.join(self.tmp, "media-copy")

    def assertPlays(self, request):
        """`request` (a "start" or "seek") ends in "playing" or, for the tube engine, "streams"."""
        got = self.worker.answer(request, 10, final=("playing", "streams", "error"))
        self.assertNotEqual(got[-1]["event"], "error", got)

    def test_a_single_stream_plays_through_the_relay(self):
        self.start_worker(VEL_STANDIN_READ_MEDIA=1, VEL_STANDIN_MEDIA_COPY=self.copy_path())
        r = self.start(MEDIA + "clip.mp4")
        playing = self.wait_event("playing", r, 10)
        self.assertEqual(playing["source"], MEDIA + "clip.mp4")
        (argv,) = player_processes().values()
        self.assertRegex(argv[1], r"^http://127\.0\.0\.1:\d+/\S+$")
        self.wait_trace("demo media status=200 bytes=%d" % len(self.muxed), timeout=10)
        with open(self.copy_path(), "rb") as f:
            self.assertEqual(f.read(), self.muxed)
        s = self.send("stop")
        self.wait_event("stopped", s, 5)
        self.assertTrue(relaycase.refused(argv[1]))
        self.assertSessionGone()

    def test_split_streams_play_through_the_feed_and_a_seek_starts_again(self):
        self.start_worker(VEL_STANDIN_READ_MEDIA=1, VEL_STANDIN_MEDIA_COPY=self.copy_path())
        ready = self.prepare("youtube:SPLITSPLIT1")
        self.assertTrue(ready["dash"], ready)
        r = self.send("start", output="speaker", volume=40, x=0, y=0, w=1024, h=768, position_ms=1000)
        playing = self.wait_event("playing", r, 10)
        # Positions count from the start of the video: the feed starts 1 s in.
        self.assertGreaterEqual(playing["position_ms"], 1000)
        self.assertEqual(playing["duration_ms"], 4000)
        state = self.worker.next(2)
        self.assertEqual((state["event"], state["position_ms"]), ("state", playing["position_ms"]))
        (argv,) = player_processes().values()
        self.assertRegex(argv[1], r"^http://127\.0\.0\.1:\d+/[^/]+[0-9a-z]{12}/mv\.ts$")
        line = self.wait_trace("demo media status=200", timeout=20)[0]
        self.assertGreater(int(re.search(r"bytes=(\d+)", line).group(1)), 0)
        probe = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_streams", "-show_format",
                                self.copy_path()], capture_output=True, text=True, timeout=30)
        info = json.loads(probe.stdout)
        self.assertEqual(info["format"]["format_name"], "mpegts")
        self.assertEqual(sorted(s["codec_name"] for s in info["streams"]), ["aac", "h264"])

        # The seek: the old player quits, and the same video starts again at the target with the seek's
        # request number, in a new directory with a new feed.
        old_dirs = self.session_dirs()
        self.send("volume", volume=70)
        self.send("layout", x=64, y=80, w=896, h=504)
        seek = self.send("seek", position_ms=2500)
        got = self.until(lambda ev: ev["event"] == "playing" and ev["request"] == seek, 10)
        self.assertFalse([ev for ev in got if ev["event"] in ("error", "notice")], got)
        # From the first picture shown: the keyframe before the target (one each second).
        self.assertGreaterEqual(got[-1]["position_ms"], 2000)
        self.assertEqual(len(self.trace("demo shutdown quit")), 1)
        self.assertTrue(relaycase.refused(argv[1]))
        (argv2,) = player_processes().values()
        self.assertNotEqual(argv2[1], argv[1])
        self.assertEqual(len(self.session_dirs()), 1)
        self.assertNotEqual(self.session_dirs(), old_dirs)
        # The restarted session took the volume and rectangle of the running one.
        pid2 = next(iter(player_processes()))
        with open("/proc/%d/environ" % pid2, "rb") as f:
            env = dict(e.decode().split("=", 1) for e in f.read().split(b"\0") if e)
        self.assertEqual((env["VEL_MV_VOLUME"], env["VEL_MV_RECT"]), ("70", "64 80 896 504"))
        s = self.send("stop")
        self.wait_event("stopped", s, 5)
        self.assertSessionGone()

    def test_positions_of_a_split_session_count_from_the_first_picture_shown(self):
        # The player's position stays at 0, so every reported position is where the stream starts.
        self.start_worker(VEL_STANDIN_READ_MEDIA=1, VEL_STANDIN_MEDIA_COPY=self.copy_path(),
                          VEL_STANDIN_STALL_AFTER_MS=0)
        self.prepare("youtube:" + KEYFRAMES_ID)
        r = self.send("start", output="speaker", volume=40, x=0, y=0, w=1024, h=768, position_ms=4900)
        reported = [self.wait_event("playing", r, 10)["position_ms"]]
        self.wait_trace("demo media status=200", timeout=20)  # the whole stream has passed the worker
        (first, shown_hash), = frame_hashes(self.copy_path(), 1)
        shown = [t for t, h in frame_hashes(self.keyframe_video) if h == shown_hash]
        self.assertEqual(len(shown), 1, "the first picture of the stream is no picture of the video")
        self.assertLess(shown[0], 4900)  # the keyframe before the sought position
        if abs(reported[-1] - shown[0]) > 200:
            got = self.until(lambda ev: ev["event"] == "state" and abs(ev["position_ms"] - shown[0]) <= 200, 10,
                             "a position within 0.2 s of the picture at %d ms" % shown[0])
            reported.append(got[-1]["position_ms"])
        self.assertAlmostEqual(reported[-1], shown[0], delta=200)
        self.wait_event("stopped", self.send("stop"), 5)

    def test_a_split_seek_keeps_the_prepared_video_and_the_prepare_in_flight(self):
        release = threading.Event()
        plain = velsandbox.serve_bytes(self.muxed)

        def held(req):
            release.wait(30)
            return plain(req)
        self.origins.route("media.vel.test", "/held.mp4", held)
        self.addCleanup(release.set)
        self.start_worker()
        for engine in ("", "tube"):
            with self.subTest(engine=engine or "stock"):
                source = "youtube:SPLITSPLIT4" if engine else "youtube:SPLITSPLIT5"
                self.prepare(source)
                r = self.send("start", engine=engine, output="speaker", volume=40, x=0, y=0, w=1024, h=768)
                self.wait_event("streams" if engine else "playing", r, 10)
                # A video prepared during playback, then a seek: the video stays prepared.
                self.prepare(CLIP)
                seek = self.send("seek", position_ms=1500)
                self.assertPlays(seek)
                self.assertPlays(self.send("start", engine=engine, output="speaker", volume=40, x=0, y=0, w=1024,
                                           h=768))

                # A seek while a prepare is in flight: the prepare goes on and answers.
                self.prepare(source)
                r = self.send("start", engine=engine, output="speaker", volume=40, x=0, y=0, w=1024, h=768)
                self.wait_event("streams" if engine else "playing", r, 10)
                release.clear()
                mark = time.monotonic()
                pending = self.send("prepare", source=MEDIA + "held.mp4?" + (engine or "stock"), quality=720)
                self.assertTrue(self.origins.wait_for(
                    lambda evs: [e for e in evs if e.get("path") == "/held.mp4" and e["time"] > mark], timeout=10),
                    "the prepare never asked for its video")
                self.assertPlays(self.send("seek", position_ms=2500))
                release.set()
                self.assertEqual(self.worker.answer(pending, 15)[-1]["event"], "ready")
                self.wait_event("stopped", self.send("stop"), 5)

    def test_a_seek_in_a_split_tube_session_hands_over_again(self):
        self.start_worker()
        self.prepare("youtube:SPLITSPLIT2")
        r = self.send("start", engine="tube", output="headphones")
        first = self.wait_event("streams", r, 10)
        seek = self.send("seek", position_ms=2000)
        second = self.wait_event("streams", seek, 10)
        self.assertNotEqual(second["video_url"], first["video_url"])
        self.assertTrue(relaycase.refused(first["video_url"]))
        self.assertTrue(relaycase.refused(first["audio_url"]))
        self.assertFalse(relaycase.refused(second["audio_url"]))

    def test_the_players_lines_that_hold_the_loopback_token_are_not_passed_on(self):
        self.replace_program("tplayerdemo", '#!/bin/sh\n'
                             'echo "error: cannot open ${1#http://}" >&2\n'
                             'echo "error: decoder gave up" >&2\n'
                             'while read -r line; do [ "$line" = quit ] && exit 0; done\n')
        self.start_worker()
        for source in (MEDIA + "clip.mp4", "youtube:SPLITSPLIT3"):
            with self.subTest(source):
                r = self.start(source)
                got = self.until(lambda ev: ev["event"] == "diagnostic" and ev["request"] == r and
                                 ev["message"].startswith("CedarX: "), 30)
                cedarx = [ev["message"] for ev in got if ev["message"].startswith("CedarX: ")]
                self.assertEqual(cedarx, ["CedarX: error: decoder gave up"])
                self.wait_event("stopped", self.send("stop"), 5)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
