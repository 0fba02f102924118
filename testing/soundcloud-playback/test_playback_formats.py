"""Playing a track end to end: packed AAC, fragmented MP4 and MP3 candidates, PCM packets and events."""
import math
import unittest

import playback_env as pe

pe.enter_sandbox(__file__)


class FormatsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = pe.Env()

    @classmethod
    def tearDownClass(cls):
        cls.env.close()

    def play_to_end(self, formats, stream_id=7, position_ms=0, pcm="socketpair"):
        s = self.env.service(formats, pcm=pcm)
        self.addCleanup(s.close)
        pe.play(s, stream_id, position_ms)
        packets = pe.read_stream(s)
        self.assertTrue(packets, "no packets")
        return s, packets

    def check_stream(self, packets, stream_id, seconds, tolerance_frames=4096):
        self.assertEqual(packets[-1][:4], (stream_id, 0, 0, 1), "the end packet comes last")
        for sid, count, rate, flags, samples in packets[:-1]:
            self.assertEqual((sid, rate, flags), (stream_id, pe.RATE, 0))
            self.assertTrue(2 <= count <= 2048 and count % 2 == 0, count)
            self.assertTrue(all(-1.0 <= v <= 1.0 for v in samples))
        frames = pe.frames_of(packets)
        self.assertLess(abs(frames - seconds * pe.RATE), tolerance_frames, frames)
        # The tone is the same on both channels and not silence.
        mid = packets[len(packets) // 2][4]
        self.assertLess(max(abs(a - b) for a, b in zip(mid[0::2], mid[1::2])), 0.01)
        self.assertGreater(max(abs(v) for v in mid), 0.05)

    def test_packed_aac_with_id3_tags(self):
        s, packets = self.play_to_end([pe.format_entry("aac", "/aac/playlist.m3u8")])
        self.check_stream(packets, 7, self.env.media.aac_total)
        playing = s.event()
        self.assertEqual(playing, {"event": "playing", "uri": pe.TRACK_URI, "stream_id": 7, "position_ms": 0,
                                   "sample_rate": pe.RATE, "codec": "AAC", "bitrate_kbps": 160})
        self.assertTrue(s.no_event(0.5), "a track that ends writes no event")

    def test_pipe_as_channel_gets_whole_packets(self):
        # A pipe may take part of an 8208-byte packet; the rest must follow so no packet is torn.
        s, packets = self.play_to_end([pe.format_entry("aac", "/aac/playlist.m3u8")], pcm="pipe")
        self.check_stream(packets, 7, self.env.media.aac_total)

    def test_fragmented_mp4_with_init_map(self):
        s, packets = self.play_to_end([pe.format_entry("aac", "/fmp4/list.m3u8")])
        self.check_stream(packets, 7, pe.SECONDS)
        self.assertEqual(s.event()["codec"], "AAC")
        # The init map is fetched once, in front of the first segment.
        self.assertEqual(len(self.env.origins.requests(host=pe.MEDIA_HOST, path="/fmp4/init.mp4")), 1)
        self.assertGreater(len(self.env.origins.requests(host=pe.MEDIA_HOST, path="/fmp4/seg2.m4s")), 0)

    def test_segment_declaring_more_samples_than_it_holds(self):
        # Its sample table, or its fragments for a thousand tracks, are refused before the demuxer
        # sizes anything by them: an ordinary decode failure, no audio, and the service's memory
        # stays small (about 1.6 GB and 1.1 GB of it otherwise).
        for playlist in ("/hostile/list.m3u8", "/hostile/many.m3u8"):
            with self.subTest(playlist):
                s = self.env.service([pe.format_entry("aac", playlist)])
                self.addCleanup(s.close)
                pe.play(s, 5)
                ev = s.event(timeout=15)
                self.assertEqual((ev["event"], ev["reason"], ev["stream_id"]), ("error", "decode_failed", 5))
                self.assertIsNone(s.read_pcm_packet(0.3))
                self.assertLessEqual(pe.peak_rss_kib(s.pid), 100 * 1024)

    def test_mp3_only(self):
        s, packets = self.play_to_end([pe.format_entry("mp3", "/mp3/list.m3u8")])
        self.check_stream(packets, 7, pe.SECONDS, tolerance_frames=6000)
        ev = s.event()
        self.assertEqual((ev["codec"], ev["bitrate_kbps"]), ("MP3", 128))

    def test_master_playlist_followed_and_mp3_as_fallback(self):
        # The AAC playlist is missing: the MP3 candidate plays.
        formats = [pe.format_entry("aac", "/aac/nothing.m3u8"), pe.format_entry("mp3", "/mp3/list.m3u8")]
        s, packets = self.play_to_end(formats)
        self.assertEqual(packets[-1][3], 1)
        self.assertEqual(s.event()["codec"], "MP3")
        s2, packets2 = self.play_to_end([pe.format_entry("aac", "/aac/master.m3u8")], stream_id=9)
        self.check_stream(packets2, 9, self.env.media.aac_total)

    def test_seek_into_the_middle(self):
        before = len(self.env.origins.requests(host=pe.MEDIA_HOST, path="/aac/seg0.aac"))
        s, packets = self.play_to_end([pe.format_entry("aac", "/aac/playlist.m3u8")], stream_id=3,
                                      position_ms=3000)
        self.check_stream(packets, 3, self.env.media.aac_total - 3.0)
        self.assertEqual(s.event()["position_ms"], 3000)
        # Segments before the start segment are never fetched.
        self.assertEqual(len(self.env.origins.requests(host=pe.MEDIA_HOST, path="/aac/seg0.aac")), before)

    def test_seek_past_the_end_gives_only_the_end_packet(self):
        s = self.env.service([pe.format_entry("aac", "/aac/playlist.m3u8")])
        self.addCleanup(s.close)
        pe.play(s, 5, 3600000, cmd="seek")
        self.assertEqual(pe.read_stream(s)[0][:4], (5, 0, 0, 1))
        self.assertTrue(s.no_event(0.5))


if __name__ == "__main__":
    unittest.main()
