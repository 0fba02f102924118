"""Small media clips made on demand by Debian's ffmpeg, cached for the life of one process.

Every clip is 4 s long with a key frame every second (25 fps video, 44.1 kHz audio), so tests
can reason about where a seek lands.
"""

import atexit
import json
import os
import shutil
import subprocess
import tempfile

CLIP_SECONDS = 4
FPS = 25
GOP = 25

_VIDEO_SOURCE = ["-f", "lavfi", "-i", f"testsrc2=size=320x240:rate={FPS}"]
_AUDIO_SOURCE = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"]
_H264 = ["-c:v", "libx264", "-preset", "ultrafast", "-g", str(GOP), "-pix_fmt", "yuv420p"]

# name -> (file name, ffmpeg arguments between the inputs and the output)
RECIPES = {
    "h264_moov_end": ("v_end.mp4", _VIDEO_SOURCE + ["-map", "0:v"] + _H264),
    "h264_faststart": ("v_fast.mp4", _VIDEO_SOURCE + ["-map", "0:v"] + _H264 + ["-movflags", "+faststart"]),
    "h264_fragmented": ("v_frag.mp4", _VIDEO_SOURCE + ["-map", "0:v"] + _H264 +
                        ["-movflags", "+frag_keyframe+empty_moov+default_base_moof"]),
    "h264_fragmented_sidx": ("v_frag_sidx.mp4", _VIDEO_SOURCE + ["-map", "0:v"] + _H264 +
                             ["-movflags", "+frag_keyframe+empty_moov+default_base_moof+global_sidx"]),
    # A fragment every 100 ms (cut between key frames), and the whole clip in one fragment.
    "h264_fragmented_many": ("v_frag_many.mp4", _VIDEO_SOURCE + ["-map", "0:v"] + _H264 +
                             ["-movflags", "+empty_moov+default_base_moof", "-frag_duration", "100000"]),
    "h264_fragmented_one": ("v_frag_one.mp4", _VIDEO_SOURCE + ["-map", "0:v"] + _H264 +
                            ["-movflags", "+empty_moov", "-frag_duration", "2000000000"]),
    "aac_fragmented_many": ("a_frag_many.m4a", _AUDIO_SOURCE + ["-map", "0:a", "-c:a", "aac", "-movflags",
                                                               "+empty_moov+default_base_moof", "-frag_duration", "100000"]),
    "h264_matroska": ("v.mkv", _VIDEO_SOURCE + ["-map", "0:v"] + _H264),
    "h264_with_audio": ("av.mp4", _VIDEO_SOURCE + _AUDIO_SOURCE + ["-map", "1:a", "-map", "0:v"] +
                        _H264 + ["-c:a", "aac"]),
    "hevc": ("v_hevc.mp4", _VIDEO_SOURCE + ["-map", "0:v", "-c:v", "libx265", "-preset", "ultrafast",
                                            "-x265-params", "log-level=none", "-pix_fmt", "yuv420p"]),
    "aac_mp4": ("a.m4a", _AUDIO_SOURCE + ["-map", "0:a", "-c:a", "aac"]),
    # Noise keeps the encoder busy: a file large enough to break well after the bridge opened it.
    "aac_mp4_noise_faststart": ("a_noise.m4a", ["-f", "lavfi", "-i", "anoisesrc=amplitude=0.3:sample_rate=44100",
                                                "-map", "0:a", "-c:a", "aac", "-b:a", "256k",
                                                "-movflags", "+faststart"]),
    "aac_adts": ("a.aac", _AUDIO_SOURCE + ["-map", "0:a", "-c:a", "aac", "-f", "adts"]),
    "opus": ("a_opus.mp4", _AUDIO_SOURCE + ["-map", "0:a", "-c:a", "libopus"]),
}

_dir = None
_made = {}


def _workdir() -> str:
    global _dir
    if _dir is None:
        _dir = tempfile.mkdtemp(prefix="remux-media-")
        atexit.register(shutil.rmtree, _dir, True)
    return _dir


def path(name: str) -> str:
    """The path of the named clip, made on first use."""
    if name not in _made:
        file_name, args = RECIPES[name]
        out = os.path.join(_workdir(), file_name)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + args +
                       ["-t", str(CLIP_SECONDS), out], check=True)
        _made[name] = out
    return _made[name]


def scratch(name: str) -> str:
    """A path for a test's own output inside the fixture directory."""
    return os.path.join(_workdir(), name)


def ffprobe_json(file: str, *args: str) -> dict:
    result = subprocess.run(["ffprobe", "-v", "error", "-of", "json"] + list(args) + [file],
                            check=True, capture_output=True, text=True)
    return json.loads(result.stdout)


def packet_count(file: str, selector: str) -> int:
    """Packets of the first stream of a type ("v" or "a"), as ffprobe's demuxer reads them."""
    info = ffprobe_json(file, "-count_packets", "-select_streams", selector + ":0",
                        "-show_entries", "stream=nb_read_packets")
    return int(info["streams"][0]["nb_read_packets"])
