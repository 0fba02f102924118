"""Steering a playback: pause and resume, stop, a new stream id, refused playlists, failed fetches and a
host that closes the PCM channel."""
import os
import time
import unittest

import playback_env as pe
import sc_host
import velsandbox

pe.enter_sandbox(__file__)

AAC = [pe.format_entry("aac", "/aac/playlist.m3u8")]


def drain(service, quiet=0.5):
    """Reads packets until none comes for `quiet` seconds."""
    return pe.read_stream(service, timeout=quiet, until_end=False)


class ControlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = pe.Env()
        o = cls.env.origins
        files = cls.env.media.files
        # A slow copy of the packed AAC track: each segment after the first waits, so a test can act
        # while the track still plays.
        lines = ["#EXTM3U"] + [l.replace("seg", "/slow/seg") if l.startswith("seg") else l
                               for l in cls.env.media.aac_segment_lines] + ["#EXT-X-ENDLIST"]
        o.route(pe.MEDIA_HOST, "/slow/playlist.m3u8", velsandbox.serve_bytes(("\n".join(lines) + "\n").encode()))

        def slow(data, delay):
            def handle(req):
                time.sleep(delay)
                return velsandbox.Response(200, [("Content-Type", "audio/aac")], data)
            return handle
        for i in range(len(cls.env.media.aac_durations)):
            o.route(pe.MEDIA_HOST, "/slow/seg%d.aac" % i, slow(files["/aac/seg%d.aac" % i], 0 if i == 0 else 1.5))
        # A track whose third segment is missing.
        broken = ["#EXTM3U"] + [l.replace("seg2.aac", "gone.aac") for l in cls.env.media.aac_segment_lines] + [
            "#EXT-X-ENDLIST"]
        o.route(pe.MEDIA_HOST, "/aac/broken.m3u8", velsandbox.serve_bytes(("\n".join(broken) + "\n").encode()))

        # A track whose second segment never comes: the server holds the connection until we close it.
        stalled = ["#EXTM3U"] + [l.replace("seg1.aac", "stalled.aac") for l in cls.env.media.aac_segment_lines] + [
            "#EXT-X-ENDLIST"]
        o.route(pe.MEDIA_HOST, "/aac/stalled.m3u8", velsandbox.serve_bytes(("\n".join(stalled) + "\n").encode()))
        o.route(pe.MEDIA_HOST, "/aac/stalled.aac", velsandbox.stall())
        # Chains of master playlists: m1 -> m2 -> m3 -> the media playlist (four documents) plays;
        # n1 -> ... -> n4 -> media (five) is refused.
        def master(target):
            return velsandbox.serve_bytes(("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n%s\n" % target).encode())
        o.route(pe.MEDIA_HOST, "/aac/m1.m3u8", master("m2.m3u8"))
        o.route(pe.MEDIA_HOST, "/aac/m2.m3u8", master("m3.m3u8"))
        o.route(pe.MEDIA_HOST, "/aac/m3.m3u8", master("playlist.m3u8"))
        o.route(pe.MEDIA_HOST, "/aac/n1.m3u8", master("m1.m3u8"))

    @classmethod
    def tearDownClass(cls):
        cls.env.close()

    def test_master_playlist_chains(self):
        s = self.service([pe.format_entry("aac", "/aac/m1.m3u8")])
        pe.play(s, 2)
        self.assertEqual(pe.read_stream(s)[-1][:4], (2, 0, 0, 1))
        s2 = self.service([pe.format_entry("aac", "/aac/n1.m3u8")])
        pe.play(s2, 2)
        ev = s2.event(timeout=15)
        self.assertEqual((ev["event"], ev["reason"]), ("error", "hls_invalid"))

    def test_stop_during_track_resolution(self):
        env = self.env.scratch.fake_script(stdout="{}", sleep=30, log=self.env.scratch.file("slow.log"))
        s = self.service(extra=env)
        pe.play(s, 5)
        runs = self.env.scratch.wait_for_runs(self.env.scratch.file("slow.log"))
        self.assertEqual(len(runs), 1)
        s.command({"cmd": "stop"})
        self.assertTrue(sc_host.gone_within(runs[0]["pid"], 5), "the yt-dlp run is killed")
        self.assertTrue(s.no_event(1.0))
        self.assertIsNone(s.read_pcm_packet(0.2))

    def service(self, formats=None, **kw):
        s = self.env.service(formats or AAC, **kw)
        self.addCleanup(s.close)
        return s

    def test_pause_and_resume(self):
        s = self.service([pe.format_entry("aac", "/slow/playlist.m3u8")])
        pe.play(s, 4, paused=True)
        self.assertIsNone(s.read_pcm_packet(1.0), "a paused play writes nothing")
        s.command({"cmd": "resume"})
        self.assertIsNotNone(s.read_pcm_packet(5.0))
        self.assertEqual(s.event()["event"], "playing")
        s.command({"cmd": "pause"})
        drain(s)  # what was written before the pause
        self.assertIsNone(s.read_pcm_packet(2.0), "nothing while paused")
        s.command({"cmd": "resume"})
        rest = pe.read_stream(s, timeout=10)
        self.assertEqual(rest[-1][:4], (4, 0, 0, 1))
        self.assertTrue(s.no_event(0.3))

    def test_stop_writes_no_end_packet_and_no_event(self):
        s = self.service([pe.format_entry("aac", "/slow/playlist.m3u8")])
        pe.play(s, 11)
        self.assertIsNotNone(s.read_pcm_packet(5.0))
        s.command({"cmd": "stop"})
        packets = drain(s, quiet=3.0)
        self.assertFalse([p for p in packets if p[3] == 1], "no end packet after stop")
        self.assertEqual(s.event()["event"], "playing")
        self.assertTrue(s.no_event(0.5))

    def test_stop_ends_a_stalled_segment_download_at_once(self):
        s = self.service([pe.format_entry("aac", "/aac/stalled.m3u8")])
        pe.play(s, 13)
        o = self.env.origins
        req = o.wait_for(lambda evs: [e for e in evs if e["kind"] == "request" and e["path"] == "/aac/stalled.aac"])
        self.assertTrue(req, "the second segment is asked for while the first plays")
        conn = req[0]["conn"]
        drain(s)
        s.command({"cmd": "stop"})
        closed = o.wait_for(lambda evs: [e for e in evs if e["kind"] == "closed" and e["conn"] == conn], timeout=1.0)
        self.assertTrue(closed, "the download ends within a second of the stop")
        self.assertEqual(s.event()["event"], "playing")
        self.assertTrue(s.no_event(0.5))

    def test_new_stream_id_replaces_the_old_stream(self):
        s = self.service([pe.format_entry("aac", "/slow/playlist.m3u8")])
        pe.play(s, 1)
        self.assertEqual(s.read_pcm_packet(5.0)[0], 1)
        pe.play(s, 2, 2000, cmd="seek")
        packets = pe.read_stream(s, timeout=10)
        self.assertEqual(packets[-1][:4], (2, 0, 0, 1))
        ids = [p[0] for p in packets]
        first_new = ids.index(2)
        self.assertEqual(set(ids[first_new:]), {2}, "no packet of the old stream after the new one starts")
        self.assertNotIn((1, 0, 0, 1), [p[:4] for p in packets], "the replaced stream gets no end packet")
        events = [s.event(), s.event()]
        self.assertEqual([(e["event"], e["stream_id"]) for e in events], [("playing", 1), ("playing", 2)])
        self.assertTrue(s.no_event(0.5))

    def test_refused_playlists(self):
        cases = [
            ([pe.format_entry("aac", "/aac/live.m3u8")], "hls_live_unsupported"),
            ([pe.format_entry("aac", "/aac/absent.m3u8")], "media_http_404"),
            ([pe.format_entry("aac", "/aac/live.m3u8"), pe.format_entry("mp3", "/mp3/absent.m3u8")], "media_http_404"),
            ([{"format_id": "hls_opus_64", "protocol": "m3u8_native", "url": pe.BASE + "/x.m3u8"}],
             "audio_format_unsupported"),
            ([{"format_id": "hls_aac_160", "protocol": "m3u8_native", "url": "https://evil.example/p.m3u8"}],
             "audio_format_unsupported"),
        ]
        for formats, reason in cases:
            with self.subTest(reason=reason, formats=formats):
                s = self.env.service(formats)
                try:
                    pe.play(s, 8)
                    ev = s.event(timeout=15)
                    self.assertEqual((ev["event"], ev["reason"], ev["operation"], ev["stream_id"]),
                                     ("error", reason, "play", 8))
                    self.assertIsNone(s.read_pcm_packet(0.3))
                finally:
                    s.close()

    def test_track_checks(self):
        s = self.service()
        for uri in ["soundcloud:tracks:", "soundcloud:tracks:" + "1" * 33, "soundcloud:playlists:1"]:
            pe.play(s, 3, uri=uri)
            self.assertEqual(s.event()["reason"], "track_invalid")
        s2 = self.env.service(AAC, track_id="999")
        self.addCleanup(s2.close)
        pe.play(s2, 3)
        self.assertEqual(s2.event()["reason"], "track_invalid")

    def test_segment_failure_after_audio_ends_without_end_packet(self):
        s = self.service([pe.format_entry("aac", "/aac/broken.m3u8")])
        pe.play(s, 6)
        packets, events = pe.read_until_error(s)
        self.assertTrue(packets)
        self.assertFalse([p for p in packets if p[3] == 1])
        self.assertEqual([e["event"] for e in events], ["playing", "error"], events)
        self.assertEqual(events[-1]["reason"], "media_http_404")

    def test_host_closing_the_channel(self):
        s = self.service([pe.format_entry("aac", "/slow/playlist.m3u8")])
        pe.play(s, 12)
        self.assertIsNotNone(s.read_pcm_packet(5.0))
        s._pcm_sock.close()
        s.pcm = None
        del s._pcm_sock
        self.assertEqual(s.event()["event"], "playing")
        ev = s.event(timeout=10)
        self.assertEqual((ev["event"], ev["reason"]), ("error", "pcm_channel_closed"))


if __name__ == "__main__":
    unittest.main()
