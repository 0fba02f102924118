#!/usr/bin/env python3
"""Black-box tests of the stream-copy bridge: the real program, fed through the channel harness,
its output read by the real ffprobe and ffmpeg.

The bridge is the build's (testing/harness/built.py). Each test class is its own CTest entry.
"""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import built  # noqa: E402
import channel_harness as harness  # noqa: E402
import hostile_media  # noqa: E402
import media_fixtures as media  # noqa: E402

BRIDGE = built.path("vel-mv-remux.elf")
BUILD_LINE = b"VEL MV remux 2.0.2 ARM64 H264/AAC packet copy; no encoders\n"


def source(name):
    """A fixture's path, made on first use; any other text is already a path."""
    return media.path(name) if name in media.RECIPES else name


def run(video, audio, *args, video_fault=None, audio_fault=None):
    """Runs the bridge on two fixtures (or paths) and returns (BridgeRun, output path)."""
    out = media.scratch("out-%d.ts" % os.getpid())
    result = harness.run_bridge([BRIDGE] + list(args), source(video), source(audio), out,
                                video_fault, audio_fault)
    return result, out


class StreamChecks:
    """Assertions on a transport stream written by the bridge."""

    def assertTransportStream(self, ts, video_packets=None, audio_packets=None, interleaved=True):
        with open(ts, "rb") as f:
            data = f.read()
        self.assertGreater(len(data), 0)
        self.assertEqual(len(data) % 188, 0, "output is not whole 188-byte packets")
        bad = [i for i in range(0, len(data), 188) if data[i] != 0x47]
        self.assertEqual(bad, [], "sync byte missing at these offsets")

        streams = media.ffprobe_json(ts, "-show_entries", "stream=codec_name,codec_type")["streams"]
        self.assertEqual(sorted(s["codec_name"] for s in streams), ["aac", "h264"])

        packets = media.ffprobe_json(ts, "-show_entries", "packet=codec_type,dts_time")["packets"]
        counts = {"video": 0, "audio": 0}
        last = {}
        latest = float("-inf")
        for p in packets:
            kind = p["codec_type"]
            counts[kind] += 1
            dts = float(p["dts_time"])
            self.assertGreater(dts, last.get(kind, float("-inf")), "%s time stamps go back" % kind)
            last[kind] = dts
            # Written in decode-time order; the muxer holds one audio frame back until the next one
            # (or the end), hence the slack, and no check when one input ended early.
            if interleaved:
                self.assertGreaterEqual(dts, latest - 0.1, "streams are not interleaved by time")
            latest = max(latest, dts)
        if video_packets is not None:
            self.assertEqual(counts["video"], video_packets)
        if audio_packets is not None:
            self.assertEqual(counts["audio"], audio_packets)

        decode = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", ts, "-f", "null", "-"],
                                capture_output=True, text=True)
        self.assertEqual(decode.returncode, 0)
        self.assertEqual(decode.stderr, "", "decode errors")

    def assertFullCopy(self, video, audio, *args, video_fault=None, audio_fault=None):
        result, ts = run(video, audio, *args, video_fault=video_fault, audio_fault=audio_fault)
        self.assertEqual(result.status, 0)
        self.assertTransportStream(ts, media.packet_count(source(video), "v"),
                                   media.packet_count(source(audio), "a"))
        return result


class BuildInfoAndArguments(unittest.TestCase, StreamChecks):
    def test_build_info_is_one_line_and_touches_no_channel(self):
        result = harness.run_bridge([BRIDGE, "--build-info", "ignored"], media.path("h264_faststart"),
                                    media.path("aac_mp4"))
        self.assertEqual(result.status, 0)
        self.assertEqual(result.output, BUILD_LINE)
        self.assertEqual(len(result.video.requests) + len(result.audio.requests), 0)

    def test_build_info_that_cannot_be_written_exits_1(self):
        with open("/dev/full", "wb") as full:
            status = subprocess.run([BRIDGE, "--build-info"], stdout=full).returncode
        self.assertEqual(status, 1)

    def test_out_of_range_offsets_exit_2_before_opening_anything(self):
        for offset in ["86400001", "-1", "-86400000", "99999999999999999999999"]:
            with self.subTest(offset=offset):
                result, ts = run("h264_faststart", "aac_mp4", offset)
                self.assertEqual(result.status, 2)
                self.assertEqual(os.path.getsize(ts), 0)
                self.assertEqual(len(result.video.requests) + len(result.audio.requests), 0)

    def test_largest_offset_is_accepted(self):
        result, _ = run("h264_faststart", "aac_mp4", "86400000")
        self.assertNotEqual(result.status, 2)
        self.assertGreater(len(result.video.requests), 0)

    def test_no_argument_and_words_start_at_zero(self):
        for args in [(), ("start",), ("  +0",)]:
            with self.subTest(args=args):
                self.assertFullCopy("h264_faststart", "aac_mp4", *args)


class Containers(unittest.TestCase, StreamChecks):
    """Every container the worker may hand over, both audio framings."""

    def test_mp4_with_index_at_the_end(self):
        self.assertFullCopy("h264_moov_end", "aac_mp4")

    def test_mp4_with_index_at_the_start_and_adts_audio(self):
        self.assertFullCopy("h264_faststart", "aac_adts")

    def test_fragmented_mp4(self):
        result = self.assertFullCopy("h264_fragmented", "aac_mp4")
        self.assertEqual(result.video.closed_by, "bridge")

    def test_fragmented_mp4_with_global_index(self):
        self.assertFullCopy("h264_fragmented_sidx", "aac_adts")

    def test_matroska(self):
        self.assertFullCopy("h264_matroska", "aac_mp4")

    def test_many_fragments_and_one_long_fragment(self):
        self.assertFullCopy("h264_fragmented_many", "aac_fragmented_many")
        self.assertFullCopy("h264_fragmented_one", "aac_mp4")

    def test_other_streams_of_an_input_are_skipped(self):
        # One muxed file on both channels: the video side drops its audio and the other way round.
        self.assertFullCopy("h264_with_audio", "h264_with_audio")


class StartOffsets(unittest.TestCase, StreamChecks):
    def test_offset_starts_near_zero_and_covers_the_rest(self):
        # Key frames sit on whole seconds: a seek to 2.5 s starts the video at the 2 s key frame.
        for offset_ms, key_frame_s in [(2000, 2.0), (2500, 2.0), (1000, 1.0)]:
            with self.subTest(offset_ms=offset_ms):
                result, ts = run("h264_moov_end", "aac_mp4", str(offset_ms))
                self.assertEqual(result.status, 0)
                self.assertTransportStream(ts)
                fmt = media.ffprobe_json(ts, "-show_entries", "format=start_time,duration")["format"]
                start, duration = float(fmt["start_time"]), float(fmt["duration"])
                self.assertLess(start, 0.2)
                self.assertAlmostEqual(start + duration, media.CLIP_SECONDS - key_frame_s, delta=0.2)
                video = media.packet_count(ts, "v")
                self.assertEqual(video, round((media.CLIP_SECONDS - key_frame_s) * media.FPS))

    def test_every_container_seeks(self):
        for video, audio in [("h264_faststart", "aac_adts"), ("h264_fragmented", "aac_mp4"),
                             ("h264_fragmented_sidx", "aac_adts"), ("h264_matroska", "aac_mp4")]:
            with self.subTest(video=video, audio=audio):
                result, ts = run(video, audio, "2500")
                self.assertEqual(result.status, 0)
                self.assertTransportStream(ts)
                fmt = media.ffprobe_json(ts, "-show_entries", "format=start_time,duration")["format"]
                self.assertLess(float(fmt["start_time"]), 0.2)
                self.assertAlmostEqual(float(fmt["start_time"]) + float(fmt["duration"]), 2.0, delta=0.2)

    def test_video_and_audio_stay_in_step_after_an_offset(self):
        result, ts = run("h264_faststart", "aac_adts", "2500")
        self.assertEqual(result.status, 0)
        streams = media.ffprobe_json(ts, "-show_entries", "stream=codec_type,start_time")["streams"]
        starts = {s["codec_type"]: float(s["start_time"]) for s in streams}
        # The video begins at its key frame 0.5 s before the audio's first frame.
        self.assertAlmostEqual(starts["audio"] - starts["video"], 0.5, delta=0.1)


class Refusals(unittest.TestCase):
    """A wrong codec or a missing stream ends the bridge with 1 before anything is written."""

    def test_wrong_inputs_exit_1_with_empty_output(self):
        cases = [
            ("hevc", "aac_mp4"),
            ("h264_faststart", "opus"),
            ("aac_mp4", "aac_mp4"),          # no video stream
            ("h264_faststart", "h264_faststart"),  # no audio stream
        ]
        for video, audio in cases:
            with self.subTest(video=video, audio=audio):
                result, ts = run(video, audio)
                self.assertEqual(result.status, 1)
                self.assertEqual(os.path.getsize(ts), 0)

    def test_garbage_input_exits_1(self):
        junk = media.scratch("junk.bin")
        with open(junk, "wb") as f:
            f.write(os.urandom(4096))
        result, ts = run(junk, "aac_mp4")
        self.assertEqual(result.status, 1)
        self.assertEqual(os.path.getsize(ts), 0)


class HostileMedia(unittest.TestCase):
    """An input whose sample tables declare far more than the file holds (testing/fixtures/README.md)
    is refused as a broken input, with the bridge's memory staying small."""

    PEAK_LIMIT_KIB = 100 * 1024

    def test_declared_samples_beyond_the_file_exit_1_in_little_memory(self):
        hostile = hostile_media.FIXTURE
        for video, audio in [(hostile, "aac_mp4"), ("h264_faststart", hostile)]:
            with self.subTest(video=os.path.basename(video), audio=os.path.basename(audio)):
                result, ts = run(video, audio)
                self.assertEqual(result.status, 1)
                self.assertEqual(os.path.getsize(ts), 0)
                self.assertLessEqual(result.peak_rss_kib, self.PEAK_LIMIT_KIB)

    def test_movie_shapes_that_cost_memory_or_crash_a_seek(self):
        # A thousand tracks with twenty thousand empty fragments (about 1.8 GB in FFmpeg's own
        # tools), and an empty fragment before the movie with a fragment index for its track (a seek
        # then reads through a record the index lacks): exit 1, never a signal, in little memory.
        shapes = [("many_tracks.mp4", hostile_media.many_tracks),
                  ("fragment_before_movie.m4a", hostile_media.fragment_before_movie)]
        for name, make in shapes:
            audio = make(media.scratch(name))
            for offset in ("0", "5000"):
                with self.subTest(name=name, offset=offset):
                    result, ts = run("h264_faststart", audio, offset)
                    self.assertEqual(result.status, 1)
                    self.assertEqual(os.path.getsize(ts), 0)
                    self.assertLessEqual(result.peak_rss_kib, self.PEAK_LIMIT_KIB)

    def test_fragment_index_pointing_into_media_data(self):
        # The offset's seek goes through the fragment index to a fragment inside bytes already read
        # as media data: its read fails, which ends that input; the video is still copied.
        audio = hostile_media.sidx_into_mdat(media.scratch("sidx_into_mdat.m4a"))
        for offset in ("0", "1500"):
            with self.subTest(offset=offset):
                result, ts = run("h264_faststart", audio, offset)
                self.assertEqual(result.status, 0)
                self.assertGreater(os.path.getsize(ts), 0)
                self.assertLessEqual(result.peak_rss_kib, self.PEAK_LIMIT_KIB)


class ChannelFaults(unittest.TestCase, StreamChecks):
    def test_channel_breaking_while_opening_exits_1_with_empty_output(self):
        for video_fault, audio_fault in [
            (harness.Fault(break_after=100), None),
            (None, harness.Fault(break_after=0)),
            (harness.Fault(wrong_count_at=1), None),
        ]:
            with self.subTest(video=video_fault, audio=audio_fault):
                result, ts = run("h264_faststart", "aac_mp4", video_fault=video_fault,
                                 audio_fault=audio_fault)
                self.assertEqual(result.status, 1)
                self.assertEqual(os.path.getsize(ts), 0)

    def test_channel_breaking_mid_stream_ends_that_input_only(self):
        video, audio = "h264_faststart", "aac_mp4_noise_faststart"
        video_size = os.path.getsize(media.path(video))
        audio_size = os.path.getsize(media.path(audio))
        video_packets = media.packet_count(media.path(video), "v")
        audio_packets = media.packet_count(media.path(audio), "a")
        # Opening reads up to 2 s of each 4 s clip, so the faults go near the end: at 90% of the
        # bytes, or on the last read that still carries data (the one before the end-of-file read).
        clean, _ = run(video, audio)
        self.assertEqual(clean.status, 0)
        cases = [
            ("video breaks", harness.Fault(break_after=video_size * 9 // 10), None),
            ("video wrong count", harness.Fault(wrong_count_at=clean.video.reads - 1), None),
            ("audio breaks", None, harness.Fault(break_after=audio_size * 9 // 10)),
            ("audio wrong count", None, harness.Fault(wrong_count_at=clean.audio.reads - 1)),
        ]
        for name, video_fault, audio_fault in cases:
            with self.subTest(name):
                result, ts = run(video, audio, video_fault=video_fault, audio_fault=audio_fault)
                self.assertEqual(result.status, 0)
                self.assertTransportStream(ts, interleaved=False)
                got_video, got_audio = media.packet_count(ts, "v"), media.packet_count(ts, "a")
                if video_fault:
                    self.assertEqual(got_audio, audio_packets)
                    self.assertLess(got_video, video_packets)
                    self.assertGreater(got_video, 0)
                else:
                    self.assertEqual(got_video, video_packets)
                    self.assertLess(got_audio, audio_packets)
                    self.assertGreater(got_audio, 0)

    def test_unknown_size_still_copies_everything(self):
        for video in ["h264_moov_end", "h264_fragmented"]:
            with self.subTest(video=video):
                unknown = harness.Fault(size_unknown=True)
                self.assertFullCopy(video, "aac_adts", video_fault=unknown, audio_fault=unknown)

    def test_slow_replies_only_slow_the_copy(self):
        self.assertFullCopy("h264_faststart", "aac_mp4", video_fault=harness.Fault(slow_ms=5),
                            audio_fault=harness.Fault(slow_ms=30))

    def test_requests_stay_within_the_protocol(self):
        result = self.assertFullCopy("h264_moov_end", "aac_mp4")
        for log in (result.video, result.audio):
            for position, length in log.requests:
                self.assertGreaterEqual(position, 0)
                self.assertLessEqual(length, harness.MAX_READ)


class OutputClosed(unittest.TestCase):
    def test_closing_stdout_early_ends_the_process(self):
        # Started with SIGPIPE ignored: the bridge must restore the default action itself.
        process, vs, as_ = harness.start_bridge([BRIDGE], media.path("h264_faststart"),
                                                media.path("aac_mp4"), stdout=subprocess.PIPE,
                                                ignore_sigpipe=True)
        head = process.stdout.read(188 * 4)
        self.assertEqual(head[0], 0x47)
        process.stdout.close()
        status, _, _ = harness.wait_bridge(process, (vs, as_), timeout=30)
        self.assertEqual(status, -13)


if __name__ == "__main__":
    unittest.main()
