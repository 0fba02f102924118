"""Shared set-up of the playback tests: runs the test inside the sandbox, makes the media with ffmpeg,
serves it from fake HTTPS media hosts and starts soundcloud-service with a scripted yt-dlp.

Media (a 6-second stereo 440 Hz tone at 44.1 kHz, 2-second segments):
  /aac/   packed AAC: ADTS frames cut into segments, an ID3 tag in front of each, our own playlist
  /fmp4/  fragmented MP4 with #EXT-X-MAP, made by ffmpeg's HLS muxer
  /mp3/   MP3 segments made by ffmpeg's segment muxer
  /hostile/  one-segment playlists: the checked-in MP4 whose sample table declares far more than it
           holds (list.m3u8), and a thousand tracks with twenty thousand empty fragments (many.m3u8)
"""
import json
import os
import select
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sandbox"))
sys.path.insert(0, os.path.join(HERE, "..", "soundcloud"))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
import velsandbox  # noqa: E402
import sc_host  # noqa: E402
import hostile_media  # noqa: E402

MEDIA_HOST = "cf-hls-media.sndcdn.com"
BASE = "https://" + MEDIA_HOST
RATE = 44100
SECONDS = 6
TRACK_URI = "soundcloud:tracks:123"


def enter_sandbox(script):
    velsandbox.reexec_inside(script)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=%d:duration=%d" % (RATE, SECONDS), "-ac", "2"] + list(args),
                   check=True)


def adts_frames(data):
    frames, pos = [], 0
    while pos + 7 <= len(data):
        assert data[pos] == 0xFF and data[pos + 1] & 0xF0 == 0xF0, "not ADTS at %d" % pos
        length = ((data[pos + 3] & 3) << 11) | (data[pos + 4] << 3) | (data[pos + 5] >> 5)
        frames.append(data[pos:pos + length])
        pos += length
    return frames


def id3_tag(payload=b"com.apple.streaming.transportStreamTimestamp\x00\x00\x00\x00\x00\x00\x00\x00\x00"):
    frame = b"PRIV" + len(payload).to_bytes(4, "big") + b"\x00\x00" + payload
    size = len(frame)
    syncsafe = bytes([(size >> 21) & 127, (size >> 14) & 127, (size >> 7) & 127, size & 127])
    return b"ID3\x04\x00\x00" + syncsafe + frame


class Media:
    """Every file to serve, by path, and facts about the packed AAC playlist."""

    def __init__(self, directory):
        self.files = {}
        # Packed AAC.
        full = os.path.join(directory, "full.aac")
        ffmpeg("-c:a", "aac", "-b:a", "128k", "-f", "adts", full)
        with open(full, "rb") as f:
            frames = adts_frames(f.read())
        per_segment = 86  # about 2 s of 1024-sample frames
        self.aac_durations = []
        lines = ["#EXTM3U", "#EXT-X-TARGETDURATION:2", "#EXT-X-VERSION:3"]
        for i in range(0, len(frames), per_segment):
            chunk = frames[i:i + per_segment]
            name = "seg%d.aac" % (i // per_segment)
            self.files["/aac/" + name] = id3_tag() + b"".join(chunk)
            duration = len(chunk) * 1024 / RATE
            self.aac_durations.append(duration)
            lines += ["#EXTINF:%.6f," % duration, name]
        self.aac_segment_lines = lines[3:]
        self.files["/aac/playlist.m3u8"] = ("\n".join(lines + ["#EXT-X-ENDLIST"]) + "\n").encode()
        self.files["/aac/live.m3u8"] = ("\n".join(lines) + "\n").encode()
        self.files["/aac/master.m3u8"] = (
            "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=160000,CODECS=\"mp4a.40.2\"\nplaylist.m3u8\n").encode()
        # Fragmented MP4.
        fdir = os.path.join(directory, "fmp4")
        os.makedirs(fdir)
        ffmpeg("-c:a", "aac", "-b:a", "128k", "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod",
               "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
               "-hls_segment_filename", os.path.join(fdir, "seg%d.m4s"), os.path.join(fdir, "list.m3u8"))
        self._add_dir(fdir, "/fmp4/")
        # MP3 segments.
        mdir = os.path.join(directory, "mp3")
        os.makedirs(mdir)
        ffmpeg("-c:a", "libmp3lame", "-b:a", "128k", "-f", "segment", "-segment_time", "2",
               "-segment_format", "mp3", "-segment_list", os.path.join(mdir, "list.m3u8"),
               "-segment_list_type", "m3u8", os.path.join(mdir, "seg%d.mp3"))
        self._add_dir(mdir, "/mp3/")
        # A segment that declares fifty million samples in 1,867 bytes, and one of a thousand tracks
        # and twenty thousand empty fragments (testing/fixtures/README.md).
        many = hostile_media.many_tracks(os.path.join(directory, "many.mp4"))
        for playlist, path in (("list", hostile_media.FIXTURE), ("many", many)):
            with open(path, "rb") as f:
                self.files["/hostile/%s.mp4" % playlist] = f.read()
            self.files["/hostile/%s.m3u8" % playlist] = (
                "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-VERSION:7\n#EXTINF:2.0,\n%s.mp4\n#EXT-X-ENDLIST\n"
                % playlist).encode()

    def _add_dir(self, d, prefix):
        for name in os.listdir(d):
            with open(os.path.join(d, name), "rb") as f:
                self.files[prefix + name] = f.read()

    @property
    def aac_total(self):
        return sum(self.aac_durations)


def format_entry(kind, path):
    ids = {"aac": "hls_aac_160", "mp3": "hls_mp3_128"}
    return {"format_id": ids[kind], "protocol": "m3u8_native", "url": BASE + path, "ext": kind}


class Env:
    """The sandbox world of one test class: CA, origins serving the media, a scratch directory."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.ca = velsandbox.TestCA(self.tmp.name)
        self.media = Media(self.tmp.name)
        self.origins = velsandbox.Origins(self.ca)
        for path, data in self.media.files.items():
            kind = "application/vnd.apple.mpegurl" if path.endswith(".m3u8") else "application/octet-stream"
            self.origins.route(MEDIA_HOST, path, velsandbox.serve_bytes(data, kind))
        self.scratch = sc_host.Scratch()

    def close(self):
        self.origins.close()
        self.scratch.cleanup()
        self.tmp.cleanup()

    def service(self, formats, track_id="123", pcm="socketpair", extra=None):
        """A running service whose yt-dlp answers "play" with `formats` (a list of format entries)."""
        env = self.scratch.fake_script(stdout=json.dumps({"id": track_id, "formats": formats}),
                                       log=self.scratch.file("ytdlp.log"))
        env["VEL_SOUNDCLOUD_CA"] = self.ca.ca_pem
        env["VEL_SOUNDCLOUD_CREDENTIALS"] = self.scratch.file("credentials.json")
        env["VEL_SOUNDCLOUD_PLUGINS"] = self.scratch.plugin_dir("present") if not os.path.exists(
            self.scratch.file("plugins-present")) else self.scratch.file("plugins-present")
        env.update(extra or {})
        s = sc_host.Service(env=env, pcm=pcm)
        assert s.read_line() == sc_host.READY_LINE
        return s


def play(service, stream_id, position_ms=0, uri=TRACK_URI, cmd="play", **extra):
    c = {"cmd": cmd, "uri": uri, "stream_id": stream_id, "position_ms": position_ms}
    c.update(extra)
    service.command(c)


def read_stream(service, timeout=10.0, until_end=True):
    """Packets until the end packet (included) or until none comes within `timeout`."""
    packets = []
    while True:
        p = service.read_pcm_packet(timeout)
        if p is None:
            return packets
        packets.append(p)
        if until_end and p[3] == 1:
            return packets


def read_until_error(service, timeout=60.0):
    """(packets, events) of a play that fails: packets and events as they come, until an "error" event
    (or `timeout`), then the packets still on their way. A stream writes its packets before its task
    reports the failure, so none can follow the ones read then; nothing here depends on how fast the
    machine produces them."""
    packets, events = [], []
    deadline = time.monotonic() + timeout
    while not events or events[-1].get("event") != "error":
        left = deadline - time.monotonic()
        if left <= 0:
            break
        if not service.line_waiting():
            ready, _, _ = select.select([service.pcm, service.stdout], [], [], left)
            if not ready:
                break
            if service.stdout not in ready:
                p = service.read_pcm_packet(left)
                if p is None:
                    break
                packets.append(p)
                continue
        ev = service.event(timeout=left)
        if ev is None:
            break
        events.append(ev)
    while True:
        p = service.read_pcm_packet(0.5)
        if p is None:
            return packets, events
        packets.append(p)


def peak_rss_kib(pid):
    """The process's peak resident memory so far (VmHWM), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


def frames_of(packets, stream_id=None):
    return sum(p[1] // 2 for p in packets if p[3] == 0 and (stream_id is None or p[0] == stream_id))
