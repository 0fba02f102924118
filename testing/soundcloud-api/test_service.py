#!/usr/bin/python3
"""The built soundcloud-service end to end, the way the device runs it: its working directory holds
"bin/tg5040/yt-dlp" (Debian's yt-dlp) and the plug-in tree the build laid out as "res/soundcloud",
nothing is named by environment but the test CA, and every command goes through the real yt-dlp and the
plug-in to the stand-in SoundCloud."""
import os
import unittest

import plugin_case
import sc_api
import sc_host
import velsandbox
from sc_host import compact

velsandbox.reexec_inside(__file__)

LOGGED_IN = compact({"display_name": "SoundCloud \u00b7 Public", "event": "logged_in", "mode": "public_unofficial"})
SLOW = 90  # seconds for one yt-dlp run on a crowded machine


def item(obj, playlist=False):
    """The service's item for a stand-in track or playlist object."""
    kind = "playlists" if playlist else "tracks"
    uploader = obj["user"]["username"]
    entry = plugin_case.expected_entry(obj, playlist)
    uri = "soundcloud:%s:%d" % (kind, obj["id"])
    return {"album": "SoundCloud \u00b7 " + uploader, "artist": entry.get("artist", uploader),
            "cover": entry["vel_cover"], "duration_ms": obj["duration"], "id": uri, "permalink": obj["permalink_url"],
            "title": obj["title"], "uploader": uploader, "uri": uri}


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = plugin_case.World()
        cls.site = cls.world.site
        cls.catalog = cls.world.catalog
        cls.home = cls.world.device_dir()

    @classmethod
    def tearDownClass(cls):
        cls.world.close()

    def setUp(self):
        self.site.clear_faults()
        self.service = sc_host.Service(env={"VEL_SOUNDCLOUD_CA": self.world.ca.ca_pem}, cwd=self.home)
        self.addCleanup(self.service.close)
        self.assertEqual(self.service.read_line(), sc_host.READY_LINE)

    def ask(self, **command):
        self.service.command(command)
        line = self.service.read_line(timeout=SLOW)
        self.assertIsNotNone(line, "no answer to %r" % command)
        self.assertTrue(sc_host.key_order_ok(line), line)
        return line

    def results(self, **command):
        event = sc_host.json.loads(self.ask(**command))
        self.assertEqual(event["event"], "results", event)
        return event

    def error(self, reason, **command):
        return compact({"event": "error", "operation": command.get("cmd"), "reason": reason,
                        "request_id": command.get("request_id"), "stream_id": command.get("stream_id"),
                        "uri": command.get("uri")})

    def test_login_finds_the_plugin_in_its_default_place(self):
        self.assertEqual(self.ask(cmd="login"), LOGGED_IN)
        # yt-dlp's cache sits in the working directory by default: the client id found by the first query.
        self.results(cmd="search", query="blue")
        self.assertTrue(os.path.exists(os.path.join(self.home, "yt-dlp-cache", "soundcloud", "client_id.json")))

    def test_every_catalog_kind(self):
        c = self.catalog
        lanterns = [item(t) for t in c["lanterns"]]
        cases = [
            ({"cmd": "search", "query": "blue", "request_id": 1},
             {"kind": "search", "offset": 0, "next_offset": 20, "total": 2, "has_next": False,
              "items": [item(c["blue"]), item(c["blue2"])]}),
            ({"cmd": "search", "query": "lantern", "offset": 20, "request_id": "r2"},
             {"kind": "search", "offset": 20, "next_offset": 40, "total": 45, "has_next": True,
              "items": lanterns[20:40]}),
            ({"cmd": "search_playlists", "query": "lantern"},
             {"kind": "search_playlists", "offset": 0, "next_offset": 20, "total": 1, "has_next": False,
              "items": [item(self.site.playlist_object(302), playlist=True)]}),
            ({"cmd": "resolve", "query": c["blue"]["permalink_url"]},
             {"kind": "resolve", "offset": 0, "next_offset": 20, "total": 1, "has_next": False,
              "items": [item(c["blue"])]}),
            ({"cmd": "resolve", "query": self.site.short_link(c["set"]["permalink_url"])},
             {"kind": "resolve", "offset": 0, "next_offset": 20, "total": 1, "has_next": False,
              "items": [item(self.site.playlist_object(301), playlist=True)]}),
            ({"cmd": "playlist_tracks", "id": "soundcloud:playlists:301"},
             {"kind": "playlist_tracks", "offset": 0, "next_offset": 20, "total": 3, "has_next": False,
              "items": [item(c["blue"]), item(c["blue2"]), item(c["mp3only"])]}),
            ({"cmd": "playlist_tracks", "id": "soundcloud:playlists:302", "offset": 100, "limit": 40},
             {"kind": "playlist_tracks", "offset": 100, "next_offset": 140, "total": 135, "has_next": False,
              "items": [item(self.site.tracks[n]) for n in c["long_numbers"][100:]]}),
        ]
        for command, want in cases:
            with self.subTest(command=command):
                want = dict(want, event="results", request_id=command.get("request_id"))
                self.assertEqual(self.results(**command), want)

    def play(self, number, stream_id):
        self.service.command({"cmd": "play", "uri": "soundcloud:tracks:%d" % number, "stream_id": stream_id})
        packets = []
        while True:
            packet = self.service.read_pcm_packet(timeout=SLOW)
            self.assertIsNotNone(packet, "the stream stopped before its end packet")
            packets.append(packet)
            if packet[3] == 1:
                return packets

    def test_tracks_play_to_their_end_packet(self):
        for number, codec in [(101, "AAC"), (204, "MP3")]:
            with self.subTest(number=number):
                packets = self.play(number, stream_id=number)
                self.assertEqual(packets[-1][:4], (number, 0, 0, 1))
                frames = sum(p[1] // 2 for p in packets[:-1])
                self.assertTrue(all(p[0] == number and p[2] == sc_api.RATE for p in packets[:-1]))
                # The whole track, give or take the encoder's priming and padding.
                self.assertLess(abs(frames - self.world.media.seconds * sc_api.RATE), 4096, frames)
                self.assertGreater(max(abs(v) for p in packets for v in p[4]), 0.05)
                playing = sc_host.json.loads(self.service.read_line(timeout=SLOW))
                self.assertEqual((playing["event"], playing["codec"]), ("playing", codec))
        self.assertTrue(self.service.no_event(0.5))

    def test_failures_reach_the_host_as_reasons(self):
        cases = [
            ({"cmd": "play", "uri": "soundcloud:tracks:201", "stream_id": 1}, None, "track_restricted"),
            ({"cmd": "play", "uri": "soundcloud:tracks:202", "stream_id": 2}, None, "track_restricted"),
            ({"cmd": "play", "uri": "soundcloud:tracks:4290", "stream_id": 3}, None, "track_unavailable"),
            ({"cmd": "search", "query": "blue", "refresh": True}, ("/search/tracks", 429), "api_http_429"),
            ({"cmd": "search", "query": "blue", "refresh": True}, ("/search/tracks", 403), "api_http_403"),
            ({"cmd": "resolve", "query": "https://soundcloud.com/nobody/nothing"}, None, "track_unavailable"),
        ]
        for command, fault, reason in cases:
            with self.subTest(command=command, fault=fault):
                self.site.clear_faults()
                if fault:
                    self.site.fail(*fault)
                self.assertEqual(self.ask(**command), self.error(reason, **command))


if __name__ == "__main__":
    unittest.main()
