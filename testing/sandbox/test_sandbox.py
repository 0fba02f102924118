"""Checks the sandbox itself: isolation, names, SD card, origins, trust and the request log."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import velsandbox  # noqa: E402

velsandbox.reexec_inside(__file__)


class SandboxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="sbx-")
        cls.ca = velsandbox.TestCA(cls.tmp)
        cls.origins = velsandbox.Origins(cls.ca)

    @classmethod
    def tearDownClass(cls):
        cls.origins.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def curl(self, url, *extra):
        return subprocess.run(["curl", "-sS", "--noproxy", "*", "--max-time", "5", "--cacert",
                               self.ca.ca_pem, "-o", "-", "-w", "\n%{http_code}", *extra, url],
                              capture_output=True, text=True)

    def test_only_loopback_and_its_addresses(self):
        self.assertEqual(velsandbox.interfaces(), ["lo"])
        out = subprocess.run(["ip", "-o", "addr"], capture_output=True, text=True).stdout
        for addr in (velsandbox.PUBLIC_V4, velsandbox.PUBLIC_V6, velsandbox.PRIVATE_V4):
            self.assertIn(addr, out)

    def test_names_resolve_inside(self):
        cases = [("www.youtube.com", {velsandbox.PUBLIC_V4, velsandbox.PUBLIC_V6}),
                 ("youtu.be", {velsandbox.PUBLIC_V4, velsandbox.PUBLIC_V6}),
                 ("private.vel.test", {velsandbox.PRIVATE_V4})]
        for name, want in cases:
            got = {ai[4][0] for ai in socket.getaddrinfo(name, 443, proto=socket.IPPROTO_TCP)}
            self.assertEqual(got, want, name)
        with self.assertRaises(socket.gaierror):
            socket.getaddrinfo("example.org", 443)

    def test_sd_card_is_a_private_tmpfs(self):
        self.assertTrue(os.path.isdir("/mnt/SDCARD"))
        self.assertEqual(os.listdir("/mnt/SDCARD"), [])

    def test_routes_trust_and_log(self):
        self.origins.route("cdn.vel.test", "/a", velsandbox.reply(200, b"hello"))
        r = self.curl("https://cdn.vel.test/a?x=1", "-H", "X-Probe: 7")
        self.assertEqual(r.stdout, "hello\n200", r.stderr)
        req = self.origins.requests(host="cdn.vel.test", path="/a")[-1]
        self.assertEqual(req["headers"]["X-Probe"], "7")
        self.assertEqual(req["target"], "/a?x=1")
        r = self.curl("https://[2001:db8::10]/a", "-H", "Host: cdn.vel.test")
        self.assertTrue(r.stdout.endswith("200"), r.stderr)

    def test_untrusted_name_fails_verification(self):
        self.origins.route("*", "/b", velsandbox.reply(200, b"x"))
        r = self.curl("https://untrusted.vel.test/b")
        self.assertNotEqual(r.returncode, 0)
        r = self.curl("https://untrusted.vel.test/b", "-k")
        self.assertTrue(r.stdout.endswith("200"))

    def test_ranges(self):
        data = bytes(range(256)) * 40
        self.origins.route("media.vel.test", "/f.mp4", velsandbox.serve_bytes(data))
        r = subprocess.run(["curl", "-sS", "--cacert", self.ca.ca_pem, "-r", "0-9", "-D", "-",
                            "https://media.vel.test/f.mp4"], capture_output=True)
        self.assertIn(b"206", r.stdout)
        self.assertIn(b"Content-Range: bytes 0-9/10240", r.stdout)


if __name__ == "__main__":
    unittest.main()
