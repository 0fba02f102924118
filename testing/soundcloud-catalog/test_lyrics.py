"""Lyrics through the real service inside the sandbox, against a fake lyrics service over HTTPS that is
trusted through the system bundle only (the lyrics lookup adds no extra roots)."""
import json
import os
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sandbox"))
import velsandbox  # noqa: E402

velsandbox.reexec_inside(__file__)

from catalog_host import OutputFileCase, key_order_ok  # noqa: E402

HOST = "lrclib.net"
SYNCED = "[00:01.00] first line\n[00:05.00] second line\n"


def result(track, artist, duration, synced=None, plain=None):
    item = {"trackName": track, "artistName": artist, "duration": duration}
    if synced is not None:
        item["syncedLyrics"] = synced
    if plain is not None:
        item["plainLyrics"] = plain
    return item


class LyricsTest(OutputFileCase):
    TARGET = "lyrics.txt"

    def base_env(self):
        return {"VEL_SOUNDCLOUD_LYRICS": self.target}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.ca = velsandbox.TestCA(cls.tmp.name)
        cls.ca.install_system_bundle()
        cls.origins = velsandbox.Origins(cls.ca)
        cls.answers = {}   # track name -> (status, body)
        cls.origins.route(HOST, "/api/search", cls.search)
        # Servers inside the device's own network that a redirect might point at.
        cls.origins.route("*", "/inner", cls.inner)
        cls.loopback = velsandbox.Origins(cls.ca, addresses=("127.0.0.1", "::1"))
        cls.loopback.route("*", "/inner", cls.inner)

    @classmethod
    def tearDownClass(cls):
        cls.loopback.close()
        super().tearDownClass()

    @classmethod
    def inner(cls, req):
        track = req.query.get("track_name", [""])[0]
        body = json.dumps([result(track, "The Band", 180, plain="inner words")]).encode()
        return velsandbox.Response(200, [("Content-Type", "application/json")], body)

    @classmethod
    def search(cls, req):
        track = req.query.get("track_name", [""])[0]
        if track == "stall":
            return velsandbox.stall()(req)
        if track.startswith("Away "):
            # A redirect to the host named after the word.
            return velsandbox.redirect("https://%s/inner?track_name=%s&artist_name=The+Band" %
                                       (track[len("Away "):], urllib.parse.quote_plus(track)))(req)
        if track.startswith("Moved"):
            # A redirect chain of the given length within the lyrics host.
            left = int(track[len("Moved"):] or 1)
            nxt = "Moved%d" % (left - 1) if left > 1 else "Final"
            return velsandbox.redirect("https://%s/api/search?track_name=%s&artist_name=The+Band" % (HOST, nxt))(req)
        status, body = cls.answers.get(track, (200, b"[]"))
        return velsandbox.Response(status, [("Content-Type", "application/json")], body)

    def answer(self, track, results, status=200):
        body = results if isinstance(results, bytes) else json.dumps(results).encode()
        self.answers[track] = (status, body)

    def lyrics(self, svc, title, artist="The Band", duration_ms=180000, **extra):
        command = {"cmd": "lyrics", "title": title, "artist": artist, "uri": "soundcloud:tracks:1", "stream_id": 4}
        if duration_ms is not None:
            command["duration_ms"] = duration_ms
        command.update(extra)
        svc.command(command)
        line = svc.read_line(20)
        self.assertIsNotNone(line)
        self.assertTrue(key_order_ok(line))
        return json.loads(line)

    def test_first_matching_result_is_written_whole(self):
        self.answer("Song (Live)", [
            result("Song", "The Band", 180, synced="wrong title"),
            result("Song (Live)", "The Band", 183.5, synced="too far"),
            result("Song Live", "THE BAND", 177, synced=" \n ", plain="  plain text\n"),
            result("Song - Live", "The-Band", 180, synced=SYNCED),
        ])
        svc = self.service()
        event = self.lyrics(svc, "Song (Live)")
        self.assertEqual(event, {"event": "lyrics", "source": "LRCLIB", "stream_id": 4,
                                 "uri": "soundcloud:tracks:1"})
        self.assertEqual(self.content(), b"  plain text\n")
        self.assertEqual(sorted(os.listdir(self.dir)), ["lyrics.txt"])
        req = self.origins.requests(host=HOST)[-1]
        self.assertEqual(req["target"], "/api/search?track_name=Song+%28Live%29&artist_name=The+Band")
        self.assertEqual(req["headers"]["User-Agent"], "VEL-Dune-Music/1.2 (lyrics)")

    def test_synced_lyrics_are_preferred(self):
        self.answer("Synced", [result("synced", "the band", 180, synced=SYNCED, plain="plain")])
        svc = self.service()
        self.assertEqual(self.lyrics(svc, "Synced")["event"], "lyrics")
        self.assertEqual(self.content(), SYNCED.encode())

    def test_failures_answer_unavailable_and_keep_the_file(self):
        self.answer("Missing", [result("Missing", "The Band", 180, synced=SYNCED)], status=404)
        self.answer("Object", {"trackName": "Object"})
        self.answer("Huge", b"[" + b" " * (4 << 20) + b"]")
        self.answer("NoText", [result("NoText", "The Band", 180, synced="", plain=" ")])
        self.answer("Timed", [result("Timed", "The Band", 180, synced=SYNCED)])
        svc = self.service()
        for title, extra in [("Missing", {}), ("Object", {}), ("Huge", {}), ("NoText", {}), ("Nothing", {}),
                             ("Timed", {"duration_ms": None}), ("Timed", {"duration_ms": -1000}),
                             ("Timed", {"duration_ms": 180000.5})]:
            event = self.lyrics(svc, title, **extra)
            self.assertEqual(event, {"event": "lyrics_unavailable", "source": "LRCLIB", "stream_id": 4,
                                     "uri": "soundcloud:tracks:1"}, (title, extra))
        self.assertEqual(self.content(), b"previous")
        # Without a title or artist string there is no request at all.
        count = len(self.origins.requests(host=HOST))
        self.assertEqual(self.lyrics(svc, 5)["event"], "lyrics_unavailable")
        self.assertEqual(self.lyrics(svc, "Timed", artist=None)["event"], "lyrics_unavailable")
        self.assertEqual(len(self.origins.requests(host=HOST)), count)

    def test_redirects_are_followed_up_to_ten(self):
        self.answer("Final", [result("Moved10", "The Band", 180, plain="words"),
                              result("Moved11", "The Band", 180, plain="words")])
        svc = self.service()
        self.assertEqual(self.lyrics(svc, "Moved10")["event"], "lyrics")
        self.assertEqual(self.content(), b"words")
        self.assertEqual(self.lyrics(svc, "Moved11")["event"], "lyrics_unavailable")

    def test_temporary_file_is_the_whole_name_made_anew(self):
        # A cover "now.jpg" beside the lyrics must never share their temporary file.
        self.answer("Plain", [result("Plain", "The Band", 180, plain="words")])
        def save(svc):
            self.assertEqual(self.lyrics(svc, "Plain")["event"], "lyrics")
        self.check_temporary_file_made_anew("now.lrc", "VEL_SOUNDCLOUD_LYRICS", save, b"words")

    def test_redirects_reach_only_public_addresses(self):
        svc = self.service()
        # A redirect to a host of the device's own network is not followed, whatever names it.
        for host in ["127.0.0.1", "[::1]", "localhost", "loopback.vel.test", "192.168.1.5", "private.vel.test",
                     "0x7f.1", "[::ffff:192.168.1.5]"]:
            event = self.lyrics(svc, "Away " + host)
            self.assertEqual(event["event"], "lyrics_unavailable", host)
        self.assertEqual(self.content(), b"previous")
        self.assertEqual(self.loopback.events("connection"), [])
        self.assertEqual([e for e in self.origins.events("connection") if e["local"] == velsandbox.PRIVATE_V4], [])
        # A name with a private and a public address is reached at the public one only.
        self.assertEqual(self.lyrics(svc, "Away mixed.vel.test")["event"], "lyrics")
        self.assertEqual(self.content(), b"inner words")
        self.assertEqual([e for e in self.origins.events("connection") if e["local"] == velsandbox.PRIVATE_V4], [])

    def test_without_output_variable(self):
        self.answer("Plain", [result("Plain", "The Band", 180, plain="words")])
        svc = self.service(VEL_SOUNDCLOUD_LYRICS=None)
        self.assertEqual(self.lyrics(svc, "Plain")["event"], "lyrics_unavailable")
        self.assertEqual(self.content(), b"previous")

    def test_newer_lyrics_or_stop_aborts_the_lookup(self):
        self.answer("Plain", [result("Plain", "The Band", 180, plain="words")])
        svc = self.service()
        svc.command({"cmd": "lyrics", "title": "stall", "artist": "x", "duration_ms": 1, "stream_id": 1})
        self.assertTrue(self.origins.wait_for(
            lambda evs: any(e["kind"] == "request" and "stall" in e["target"] for e in evs), 10))
        self.assertEqual(self.lyrics(svc, "Plain")["stream_id"], 4)
        svc.command({"cmd": "lyrics", "title": "stall", "artist": "y", "duration_ms": 1, "stream_id": 5})
        self.assertTrue(self.origins.wait_for(
            lambda evs: any(e["kind"] == "request" and "artist_name=y" in e["target"] for e in evs), 10))
        svc.command({"cmd": "stop"})
        self.assertTrue(svc.no_event(1.5))
        self.assertEqual(self.content(), b"words")


if __name__ == "__main__":
    unittest.main()
