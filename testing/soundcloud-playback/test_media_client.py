"""The media client against fake HTTPS origins: trust, redirects, ranges and body limits."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sandbox"))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
import built  # noqa: E402
import velsandbox  # noqa: E402

velsandbox.reexec_inside(__file__)

PROBE = built.path("sc-fetch-probe")
CDN = "https://cf-hls-media.sndcdn.com"


class MediaClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.ca = velsandbox.TestCA(cls.tmp.name)
        cls.origins = velsandbox.Origins(cls.ca)
        o = cls.origins
        cls.playlist = b"#" * 524288
        o.route("cf-hls-media.sndcdn.com", "/exact", velsandbox.serve_bytes(cls.playlist, "text/plain"))
        o.route("cf-hls-media.sndcdn.com", "/over", velsandbox.serve_bytes(cls.playlist + b"#", "text/plain"))
        o.route("cf-hls-media.sndcdn.com", "/declared", velsandbox.stall(b"abc", headers_first=True))
        o.route("cf-hls-media.sndcdn.com", "/silent", velsandbox.stall())
        o.route("cf-hls-media.sndcdn.com", "/missing", velsandbox.reply(404, b"no"))
        cls.blob = bytes(range(256)) * 8
        o.route("cf-media.sndcdn.com", "/blob", velsandbox.serve_bytes(cls.blob))
        o.route("cf-media.sndcdn.com", "/norange", velsandbox.serve_bytes(cls.blob, honour_range=False))
        o.route("cf-media.sndcdn.com", "/short", velsandbox.reply(206, b"x" * 10, headers=[
            ("Content-Range", "bytes 0-9/2048")]))
        # Redirect chains: hop1 -> hop2 -> hop3 -> blob is three redirects; from hop0 it is four.
        o.route("i1.sndcdn.com", "/hop0", velsandbox.redirect(CDN + "/hop1"))
        o.route("cf-hls-media.sndcdn.com", "/hop1", velsandbox.redirect("https://a1.sndcdn.com/hop2", 301))
        o.route("a1.sndcdn.com", "/hop2", velsandbox.redirect("//api-v2.soundcloud.com/hop3", 307))
        o.route("api-v2.soundcloud.com", "/hop3", velsandbox.redirect("https://cf-media.sndcdn.com/blob", 308))
        o.route("cf-hls-media.sndcdn.com", "/away", velsandbox.redirect("https://other.vel.test/blob"))
        o.route("other.vel.test", "/blob", velsandbox.serve_bytes(cls.blob))

    @classmethod
    def tearDownClass(cls):
        cls.origins.close()
        cls.tmp.cleanup()

    def probe(self, url, limit, *extra, ca=True):
        env = dict(os.environ)
        env.pop("VEL_SOUNDCLOUD_CA", None)
        if ca:
            env["VEL_SOUNDCLOUD_CA"] = self.ca.ca_pem
        out = subprocess.run([PROBE, url, str(limit)] + [str(x) for x in extra], env=env, check=True,
                             stdout=subprocess.PIPE, timeout=60).stdout
        return json.loads(out)

    def test_limits(self):
        self.assertEqual(self.probe(CDN + "/exact", 524288)["size"], 524288)
        self.assertEqual(self.probe(CDN + "/over", 524288)["reason"], "response_too_large")
        r = self.probe(CDN + "/declared", 524288)
        self.assertEqual(r["reason"], "response_too_large")
        self.assertLess(r["ms"], 5000)

    def test_status_and_trust(self):
        self.assertEqual(self.probe(CDN + "/missing", 100)["reason"], "media_http_404")
        self.assertEqual(self.probe(CDN + "/exact", 524288, ca=False)["reason"], "network_error")
        self.assertEqual(self.probe("https://untrusted.vel.test/x", 100)["reason"], "media_url_invalid")

    def test_redirects(self):
        r = self.probe(CDN + "/hop1", 4096)
        self.assertEqual((r["reason"], r["size"]), ("", 2048))
        self.assertEqual(self.probe("https://i1.sndcdn.com/hop0", 4096)["reason"], "media_http_308")
        self.assertEqual(self.probe(CDN + "/away", 4096)["reason"], "media_http_302")
        self.assertEqual(self.origins.requests(host="other.vel.test"), [])

    def test_ranges(self):
        r = self.probe("https://cf-media.sndcdn.com/blob", 8388608, 0, 720)
        self.assertEqual((r["reason"], r["status"], r["size"]), ("", 206, 720))
        sent = self.origins.requests(host="cf-media.sndcdn.com", path="/blob")[-1]["headers"]
        self.assertEqual(sent["Range"], "bytes=0-719")
        self.assertEqual(self.probe("https://cf-media.sndcdn.com/norange", 8388608, 0, 720)["reason"],
                         "media_range_unsupported")
        # The whole file is over the limit: still refused by its status, not as too large.
        self.assertEqual(self.probe("https://cf-media.sndcdn.com/norange", 1024, 0, 720)["reason"],
                         "media_range_unsupported")
        self.assertEqual(self.probe("https://cf-media.sndcdn.com/short", 8388608, 0, 720)["reason"],
                         "media_range_invalid")

    def test_cancel_wakes_a_silent_server(self):
        r = self.probe(CDN + "/silent", 100, "--cancel-after-ms", 300)
        self.assertEqual(r["reason"], "cancelled")
        self.assertLess(r["ms"], 1000)


if __name__ == "__main__":
    unittest.main()
