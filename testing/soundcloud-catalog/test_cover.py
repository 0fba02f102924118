"""Cover art through the real service inside the sandbox, against fake HTTPS media origins."""
import os
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sandbox"))
import velsandbox  # noqa: E402

velsandbox.reexec_inside(__file__)

from catalog_host import OutputFileCase  # noqa: E402

IMG = "https://i1.sndcdn.com"
PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4
JPEG = b"\xff\xd8\xff\xe0" + b"j" * 1000


class CoverTest(OutputFileCase):
    TARGET = "cover.jpg"

    def base_env(self):
        return {"VEL_SOUNDCLOUD_CA": self.ca.ca_pem, "VEL_SOUNDCLOUD_COVER": self.target}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.ca = velsandbox.TestCA(cls.tmp.name)
        o = cls.origins = velsandbox.Origins(cls.ca)
        o.route("i1.sndcdn.com", "/art.png", velsandbox.serve_bytes(PNG, "image/png"))
        o.route("i1.sndcdn.com", "/art.jpg", velsandbox.serve_bytes(JPEG, "image/jpeg"))
        o.route("i1.sndcdn.com", "/three.jpg", velsandbox.serve_bytes(b"\xff\xd8\xff", "image/jpeg"))
        o.route("i1.sndcdn.com", "/two.jpg", velsandbox.serve_bytes(b"\xff\xd8", "image/jpeg"))
        o.route("i1.sndcdn.com", "/art.gif", velsandbox.serve_bytes(b"GIF89a" + b"g" * 100, "image/gif"))
        o.route("i1.sndcdn.com", "/art.webp", velsandbox.serve_bytes(b"RIFF\0\0\0\0WEBPVP8 ", "image/webp"))
        o.route("i1.sndcdn.com", "/error.jpg", velsandbox.reply(200, b"<html>oops</html>", "text/html"))
        o.route("i1.sndcdn.com", "/missing.jpg", velsandbox.reply(404, JPEG, "image/jpeg"))
        o.route("i1.sndcdn.com", "/big.jpg", velsandbox.serve_bytes(b"\xff\xd8\xff" + b"b" * (5 << 20)))
        o.route("i1.sndcdn.com", "/exact.jpg", velsandbox.serve_bytes(b"\xff\xd8\xff" + b"e" * ((4 << 20) - 3)))
        o.route("i1.sndcdn.com", "/slow.jpg", velsandbox.stall())
        o.route("i1.sndcdn.com", "/moved.jpg", velsandbox.redirect("https://a1.sndcdn.com/art.png"))
        o.route("a1.sndcdn.com", "/art.png", velsandbox.serve_bytes(PNG, "image/png"))
        o.route("i1.sndcdn.com", "/away.jpg", velsandbox.redirect("https://other.vel.test/art.png"))
        o.route("*", "/art.png", velsandbox.serve_bytes(PNG, "image/png"))

    def requests_to(self, path, host="i1.sndcdn.com"):
        return self.origins.requests(host=host, path=path)

    def wait_request(self, path, count, host="i1.sndcdn.com"):
        def seen(events):
            return sum(1 for e in events
                       if e["kind"] == "request" and e.get("host") == host and e.get("path") == path) >= count
        self.assertTrue(self.origins.wait_for(seen, 10), path)

    def test_images_arrive_with_one_event(self):
        svc = self.service()
        for path, body in [("/art.png", PNG), ("/art.jpg", JPEG), ("/three.jpg", b"\xff\xd8\xff"),
                           ("/moved.jpg", PNG), ("/exact.jpg", b"\xff\xd8\xff" + b"e" * ((4 << 20) - 3))]:
            svc.command({"cmd": "cover", "url": IMG + path, "uri": "soundcloud:tracks:1", "stream_id": 2})
            line = svc.read_line(20)
            self.assertEqual(line, b'{"event":"cover","stream_id":2,"uri":"soundcloud:tracks:1"}\n', path)
            self.assertEqual(self.content(), body, path)
            self.assertEqual(sorted(os.listdir(self.dir)), ["cover.jpg"])
        headers = self.requests_to("/art.png")[-1]["headers"]
        self.assertEqual(headers["User-Agent"], "VEL-Dune-Music/1.2")
        self.assertIsNone(headers.get("Range"))
        svc.command({"cmd": "cover", "url": IMG + "/art.png", "uri": 5})
        self.assertEqual(svc.event(), {"event": "cover", "uri": 5, "stream_id": None})

    def test_bad_bodies_leave_the_previous_file(self):
        svc = self.service()
        for path in ["/two.jpg", "/art.gif", "/art.webp", "/error.jpg", "/missing.jpg", "/big.jpg", "/away.jpg"]:
            before = len(self.requests_to(path))
            svc.command({"cmd": "cover", "url": IMG + path})
            self.wait_request(path, before + 1)
            self.assertTrue(svc.no_event(1.0), path)
            self.assertEqual(self.content(), b"previous", path)
        self.assertEqual(self.requests_to("/art.png", "other.vel.test"), [])

    def test_refused_addresses_make_no_request(self):
        svc = self.service()
        count = len(self.origins.requests())
        for url in ["https://api-v2.soundcloud.com/art.png", "http://i1.sndcdn.com/art.png",
                    "https://i1.sndcdn.com:8443/art.png", "https://u@i1.sndcdn.com/art.png",
                    "https://other.vel.test/art.png", "https://evilsndcdn.com/art.png", "/art.png", 7, None]:
            svc.command({"cmd": "cover", "url": url})
        self.assertTrue(svc.no_event(1.0))
        self.assertEqual(len(self.origins.requests()), count)
        self.assertEqual(self.content(), b"previous")

    def test_newer_cover_or_stop_aborts_a_download(self):
        svc = self.service()
        slow = len(self.requests_to("/slow.jpg"))
        svc.command({"cmd": "cover", "url": IMG + "/slow.jpg", "stream_id": 1})
        self.wait_request("/slow.jpg", slow + 1)
        svc.command({"cmd": "cover", "url": IMG + "/art.jpg", "stream_id": 2})
        self.assertEqual(svc.event(20)["stream_id"], 2)
        svc.command({"cmd": "cover", "url": IMG + "/slow.jpg", "stream_id": 3})
        self.wait_request("/slow.jpg", slow + 2)
        conn = self.requests_to("/slow.jpg")[-1]["conn"]
        started = time.monotonic()
        svc.command({"cmd": "stop"})
        # The stalled connection is closed at once.
        self.assertTrue(self.origins.wait_for(
            lambda evs: any(e["kind"] == "closed" and e["conn"] == conn for e in evs), 10))
        self.assertLess(time.monotonic() - started, 5)
        self.assertTrue(svc.no_event(1.0))

    def test_temporary_file_is_the_whole_name_made_anew(self):
        # A lyrics file "now.lrc" beside the cover must never share its temporary file.
        def save(svc):
            svc.command({"cmd": "cover", "url": IMG + "/art.png", "stream_id": 1})
            self.assertEqual(svc.event(20), {"event": "cover", "stream_id": 1, "uri": None})
        self.check_temporary_file_made_anew("now.jpg", "VEL_SOUNDCLOUD_COVER", save, PNG)

    def test_without_output_variable_or_trust_nothing_is_written(self):
        svc = self.service(VEL_SOUNDCLOUD_COVER=None)
        svc.command({"cmd": "cover", "url": IMG + "/art.png"})
        self.assertTrue(svc.no_event(2.0))
        svc = self.service(VEL_SOUNDCLOUD_CA=None)
        svc.command({"cmd": "cover", "url": IMG + "/art.png"})
        self.assertTrue(svc.no_event(2.0))
        self.assertEqual(self.content(), b"previous")


if __name__ == "__main__":
    unittest.main()
