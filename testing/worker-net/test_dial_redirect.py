"""Where the worker may connect: public addresses only, trusted certificates only, at most four
redirects, each to an acceptable HTTPS URL."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netcase  # noqa: E402

netcase.enter(__file__)
import velsandbox  # noqa: E402
import unittest  # noqa: E402

HIDDEN = "Network stream failed; retry or choose another video"
NO_PUBLIC = "Video host has no public address"


class DialAndRedirects(netcase.WorkerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        o = cls.origins
        o.route("*", "/clip.mp4", velsandbox.serve_bytes(netcase.MP4))
        # /chain/N.mp4 redirects to /chain/N-1.mp4 (relative, then absolute); /chain/0.mp4 is the video.
        for n in range(1, 7):
            target = "/chain/%d.mp4" % (n - 1) if n % 2 else "https://hop.vel.test/chain/%d.mp4" % (n - 1)
            o.route("hop.vel.test", "/chain/%d.mp4" % n, velsandbox.redirect(target, 301 if n % 3 else 307))
        o.route("hop.vel.test", "/chain/0.mp4", velsandbox.serve_bytes(netcase.MP4))
        o.route("hop.vel.test", "/to-http.mp4", velsandbox.redirect("http://cdn.vel.test/clip.mp4"))
        o.route("hop.vel.test", "/to-private.mp4", velsandbox.redirect("https://192.168.1.5/clip.mp4"))
        o.route("hop.vel.test", "/to-loopback.mp4", velsandbox.redirect("https://[::1]/clip.mp4"))
        o.route("hop.vel.test", "/to-private-name.mp4", velsandbox.redirect("https://private.vel.test/clip.mp4"))
        o.route("hop.vel.test", "/to-ftp.mp4", velsandbox.redirect("ftp://files.vel.test/clip.mp4"))
        o.route("hop.vel.test", "/to-file.mp4", velsandbox.redirect("FILE:///mnt/SDCARD/clip.mp4"))

    def private_connections(self):
        return self.origins.events("connection", local=velsandbox.PRIVATE_V4)

    def test_private_names_fail_before_connecting(self):
        for host in ("private.vel.test", "loopback.vel.test"):
            with self.subTest(host):
                self.assertError(self.prepare("https://%s/clip.mp4" % host), NO_PUBLIC)
        self.assertEqual(self.private_connections(), [])

    def test_a_name_with_a_private_and_a_public_address_uses_the_public_one(self):
        events = self.prepare("https://mixed.vel.test/clip.mp4")
        self.assertEqual(events[-1]["event"], "ready", events)
        self.assertEqual(self.private_connections(), [])

    def test_four_redirects_are_followed_and_a_fifth_fails(self):
        events = self.prepare("https://hop.vel.test/chain/4.mp4")
        self.assertEqual(events[-1]["event"], "ready", events)
        self.assertEqual(len(self.origins.requests(path="/chain/0.mp4")), 1)
        before = len(self.origins.requests())
        self.assertError(self.prepare("https://hop.vel.test/chain/5.mp4"), HIDDEN)
        self.assertEqual(len(self.origins.requests()) - before, 5)  # the refused sixth is never asked

    def test_refused_redirect_targets(self):
        for name in ("to-http", "to-private", "to-loopback", "to-ftp", "to-file"):
            with self.subTest(name):
                self.assertError(self.prepare("https://hop.vel.test/%s.mp4" % name), HIDDEN)
        self.assertError(self.prepare("https://hop.vel.test/to-private-name.mp4"), NO_PUBLIC)
        self.assertEqual(self.private_connections(), [])
        self.assertEqual(self.origins.requests(host="cdn.vel.test", path="/clip.mp4"), [])

    def test_untrusted_certificate_fails(self):
        self.assertError(self.prepare("https://untrusted.vel.test/clip.mp4"), HIDDEN)
        self.assertEqual(self.origins.requests(host="untrusted.vel.test"), [])
        # The origin logs the refused handshake on its own thread, maybe after the worker answered.
        self.assertTrue(self.origins.wait_for(lambda evs: [e for e in evs if e["kind"] == "tls_error"], 3))

    def test_without_the_extra_ca_file_nothing_is_trusted(self):
        bare = os.path.join(self.tmp, "bare")
        os.makedirs(bare, exist_ok=True)
        self.restart_worker(cwd=bare)
        self.assertError(self.prepare("https://cdn.vel.test/clip.mp4"), HIDDEN)

    def test_blocks_that_are_no_certificates_do_not_hide_the_ones_after_them(self):
        cwd = os.path.join(self.tmp, "messy-ca")
        os.makedirs(os.path.join(cwd, "bin", "tg5040"), exist_ok=True)
        with open(self.ca.ca_pem, "rb") as f:
            ca = f.read()
        junk = (b"-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"
                b"-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n"
                b"-----BEGIN CERTIFICATE-----\nunterminated\n")
        with open(os.path.join(cwd, "bin", "tg5040", "vel-mv-ca.pem"), "wb") as f:
            f.write(junk + ca)
        self.restart_worker(cwd=cwd)
        events = self.prepare("https://hop.vel.test/clip.mp4")
        self.assertEqual(events[-1]["event"], "ready", events)

    def test_ipv6_literal_origin(self):
        events = self.prepare("https://[2001:db8::10]/clip.mp4")
        self.assertEqual(events[-1]["event"], "ready", events)


if __name__ == "__main__":
    unittest.main()
