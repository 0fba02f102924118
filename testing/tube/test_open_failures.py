#!/usr/bin/env python3
"""Opens that fail end in state 6 with the session's message; the audio device rules at start."""
import os
import unittest

from tubetest import RangeServer, TubeCase, run_host


class OpenFailureTest(TubeCase):
    fixtures = ("clip.mp4", "video_only.mp4", "audio.m4a", "unknown_codec.mp4", "moov-1867-bytes.mp4",
                "sidx_into_mdat.m4a", "many_tracks.mp4", "fragment_before_movie.m4a")
    serve = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.srv.set_faults({"refuse": ["/refused.mp4"]})

    def open_until_end(self, args, env=None):
        return run_host([*args, "--script=0:open", "--run=60", "--until-state=6"], env=env)

    def open_until_playing(self, args, env=None):
        # The status is read once the session plays: by then the sources have been opened and described,
        # however long that took on a busy machine.
        return run_host([*args, "--script=0:open", "--run=60", "--until-state=3"], env=env)

    def test_failures_table(self):
        fx, srv = self.fx, self.srv
        # name, record, message, the "parallel open" line of separate URLs (None: no such line)
        cases = [
            ("missing file", ["--local-video=" + os.path.join(fx.dir, "missing.mp4")],
             "Không mở được luồng (No such file or directory)", None),
            ("video URL without sound and no audio URL", ["--video-url=" + srv.url("video_only.mp4")],
             "Không mở được luồng (Stream not found)", None),
            ("server refuses the single URL", ["--single-url=" + srv.url("refused.mp4")],
             "Không mở được luồng (Server returned 5XX Server Error reply)", None),
            ("server refuses a separate URL", ["--video-url=" + srv.url("refused.mp4"),
                                               "--audio-url=" + srv.url("audio.m4a")],
             "Không mở được luồng (Input/output error)", "parallel open: video -5 audio 0"),
            ("server refuses a lone video URL", ["--video-url=" + srv.url("refused.mp4")],
             "Không mở được luồng (Input/output error)", "parallel open: video -5 audio 0"),
            ("server refuses a lone audio URL", ["--audio-url=" + srv.url("refused.mp4")],
             "Không mở được luồng (Input/output error)", "parallel open: video 0 audio -5"),
            ("decoder unknown", ["--local-video=" + fx.path("unknown_codec.mp4"),
                                 "--local-audio=" + fx.path("audio.m4a")],
             "Không mở được luồng (Decoder not found)", None),
            ("audio-only flag drops the video", ["--local-video=" + fx.path("clip.mp4"),
                                                 "--local-audio=" + fx.path("audio.m4a"), "--audio-only"],
             "Không mở được luồng (Stream not found)", None),
        ]
        for name, args, message, parallel in cases:
            with self.subTest(name):
                t = self.open_until_end(args)
                self.assertEqual(t.last()["state"], 6, t.logs())
                self.assertEqual(t.last()["message"], message)
                self.assertTrue(any(l.startswith("open failed: ") for l in t.logs()), t.logs())
                lines = [l for l in t.logs() if l.startswith("parallel open: ")]
                self.assertEqual(lines, [parallel] if parallel else [])

    def test_sample_tables_declaring_more_than_the_file_holds(self):
        # The fixture's track fragment declares fifty million samples in 84 bytes: refused before the
        # demuxer sizes its index by it, whichever way the source is read, with the host's memory
        # staying small (about 1.6 GB of it otherwise).
        hostile = "moov-1867-bytes.mp4"
        sources = [
            ("local file", ["--local-video=" + self.fx.path(hostile)]),
            ("single URL", ["--single-url=" + self.srv.url(hostile)]),
            ("separate URLs", ["--video-url=" + self.srv.url(hostile), "--audio-url=" + self.srv.url("audio.m4a")]),
        ]
        for name, args in sources:
            with self.subTest(name):
                t = self.open_until_end(args)
                self.assertEqual((t.last()["state"], t.last()["message"]),
                                 (6, "Không mở được luồng (Invalid data found when processing input)"), t.logs())
                self.assertTrue(any(l.startswith("source refused: ") for l in t.logs()), t.logs())
                self.assertLessEqual(t.done()["peak_rss_kib"], 200 * 1024)

    def test_fragment_index_pointing_into_media_data(self):
        # The start seek sends the audio's demuxer through the fragment index to a fragment inside
        # bytes it first read as media data (testing/fixtures/hostile_media.py): that read is refused,
        # the audio source ends before playback starts, and the host's memory stays small.
        t = self.open_until_end(["--local-video=" + self.fx.path("video_only.mp4"),
                                 "--local-audio=" + self.fx.path("sidx_into_mdat.m4a"), "--start=7"])
        self.assertEqual(t.last()["state"], 6, t.logs())
        self.assertIn("demux end: Invalid data found when processing input", t.logs())
        self.assertLessEqual(t.done()["peak_rss_kib"], 200 * 1024)

    def test_movie_shapes_that_cost_memory_or_crash_a_seek(self):
        # A thousand tracks and twenty thousand empty fragments in 600 KB: about 1.8 GB in FFmpeg's
        # own tools. An empty fragment before the movie, then a fragment index for its track: a seek
        # reads through a record the index lacks (Debian 12's ffmpeg dies of SIGSEGV). Both end in
        # a failed open, with a start position that would seek, and the host's memory small.
        cases = [
            ("many tracks and fragments", ["--local-video=" + self.fx.path("many_tracks.mp4")],
             "Không mở được luồng (Cannot allocate memory)"),
            ("fragment before the movie", ["--local-video=" + self.fx.path("video_only.mp4"),
                                           "--local-audio=" + self.fx.path("fragment_before_movie.m4a")],
             "Không mở được luồng (Invalid data found when processing input)"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                t = self.open_until_end([*args, "--start=5"])
                self.assertEqual((t.last()["state"], t.last()["message"]), (6, message), t.logs())
                self.assertLessEqual(t.done()["peak_rss_kib"], 200 * 1024)

    def test_fragmented_clips_open(self):
        # A fragment every 100 ms, and one fragment for the whole clip: nothing refused.
        for clip in ("frag_many.mp4", "frag_one.mp4"):
            for args in (["--local-video=" + self.fx.path(clip)], ["--single-url=" + self.srv.url(clip)]):
                with self.subTest(args[0]):
                    t = self.open_until_playing(args)
                    self.assertNotIn(6, t.states(), t.logs())
                    self.assertFalse([l for l in t.logs() if l.startswith("source refused")], t.logs())

    def test_connection_lost_before_anything_was_queued(self):
        # The first reply ends right after the header boxes; every later request is refused.
        path = self.fx.path("clip.mp4")
        with open(path, "rb") as f:
            data = f.read()
        pos = 0
        while True:
            size = int.from_bytes(data[pos:pos + 4], "big")
            if data[pos + 4:pos + 8] == b"mdat":
                break
            pos += size
        self.srv.set_faults({"refuse": ["/refused.mp4"], "cut": {"/clip.mp4": pos + 8},
                             "fail_after": {"/clip.mp4": 1}})
        try:
            t = run_host(["--video-url=" + self.srv.url("clip.mp4"), "--script=0:open", "--run=40",
                          "--until-state=6"])
        finally:
            self.srv.set_faults({"refuse": ["/refused.mp4"]})
        self.assertTrue(any(l.startswith("opened in") for l in t.logs()), t.logs())
        self.assertTrue(any(l.startswith("demux end: ") for l in t.logs()), t.logs())
        self.assertEqual((t.last()["state"], t.last()["message"]), (6, "Mất kết nối luồng video"))

    def test_analog_output_that_cannot_open(self):
        t = self.open_until_end(["--local-video=" + self.fx.path("clip.mp4")], env={"SDL_AUDIODRIVER": "none-such"})
        self.assertEqual((t.last()["state"], t.last()["message"]), (6, "Cannot open MV analog audio"))
        self.assertTrue(any(l.startswith("audio open failed (speaker): ") or l.startswith("audio init: ")
                            for l in t.logs()), t.logs())

    def test_usb_output_that_cannot_open_goes_on_without_sound(self):
        t = self.open_until_playing(["--local-video=" + self.fx.path("clip.mp4"), "--mode=2"],
                                    env={"SDL_AUDIODRIVER": "none-such"})
        self.assertNotIn(6, t.states())
        self.assertEqual(t.last()["output"], 0)
        self.assertTrue(any(l.startswith("opened in") for l in t.logs()), t.logs())

    def test_seek_while_sources_open_behind_a_failed_usb_device_is_ignored(self):
        # The USB device fails at start (state 2) while the server holds back the first reply, so the
        # seek comes while the opener is still opening the sources. No status call comes between the
        # failure and the seek. The seek must be ignored: it must neither touch the slots being opened
        # nor interrupt the open.
        self.srv.set_faults({"refuse": ["/refused.mp4"], "delay": {"/clip.mp4": 1.5}})
        try:
            t = run_host(["--video-url=" + self.srv.url("clip.mp4"), "--mode=2", "--poll=3000", "--run=6",
                          "--script=0:usb-fail 1;0:open-delay 300;0:open;0.9:seek 5"])
        finally:
            self.srv.set_faults({"refuse": ["/refused.mp4"]})
        logs = t.logs()
        self.assertTrue(any(l.startswith("audio open failed (USB DAC): ") for l in logs), logs)
        self.assertFalse([l for l in logs if l.startswith("seek ")], logs)
        self.assertTrue(any(l.startswith("opened in") for l in logs), logs)
        self.assertNotIn(6, t.states(), logs)
        self.assertEqual(t.last()["output"], 0)

    def test_separate_video_with_its_own_sound_plays_the_separate_audio(self):
        t = self.open_until_playing(["--video-url=" + self.srv.url("clip.mp4"), "--audio-url=" + self.srv.url("audio.m4a")])
        self.assertEqual(t.last()["audio_desc"], "aac 48 kHz")
        t = self.open_until_playing(["--video-url=" + self.srv.url("clip.mp4")])
        self.assertEqual(t.last()["audio_desc"], "aac 44 kHz")
        self.assertNotIn(6, t.states())


if __name__ == "__main__":
    unittest.main()
