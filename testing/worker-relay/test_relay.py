"""The loopback relay behind a tube start of a single-stream video: "streams" with "muxed_url", the
relay's ranges, headers and errors, and its end on "stop"."""
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relaycase  # noqa: E402

relaycase.enter(__file__)
import unittest  # noqa: E402
import velsandbox  # noqa: E402

HOST = "cdn.vel.test"


class Relay(relaycase.WorkerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.clip = relaycase.clip("h264_with_audio")

    def start_tube(self, path, output="speaker"):
        """Prepares https://cdn.vel.test/<path> (served from the clip) and starts it on the engine."""
        self.origins.route(HOST, path, velsandbox.serve_bytes(self.clip))
        ready = self.prepare("https://%s%s" % (HOST, path))[-1]
        self.assertEqual(ready["event"], "ready", ready)
        self.request += 1
        self.worker.send(cmd="start", engine="tube", output=output, request=self.request)
        ev = self.worker.wait_event(("streams", "error"), self.request)
        self.assertEqual(ev["event"], "streams", ev)
        return ev

    def upstream_requests(self, path, after):
        return [r for r in self.origins.requests(host=HOST, path=path) if r["time"] > after]

    def test_muxed_stream_is_read_by_ffprobe_through_ranges(self):
        ev = self.start_tube("/clip.mp4")
        self.assertNotIn("video_url", ev)
        self.assertNotIn("local_video", ev)
        self.assertEqual(ev["engine"], "dune-tube")
        url = ev["muxed_url"]
        base = os.path.basename(self.tmp)
        self.assertRegex(url, r"^http://127\.0\.0\.1:\d+/%s[0-9a-z]{12}$" % base)

        mark = self.origins.events()[-1]["time"]
        probe = relaycase.ffprobe(url)
        self.assertEqual(relaycase.codecs(probe), ["aac", "h264"])
        self.assertAlmostEqual(float(probe["format"]["duration"]), 4.0, delta=0.2)
        seen = self.upstream_requests("/clip.mp4", mark)
        self.assertTrue(seen)
        for r in seen:
            # The player's own headers stay here: the origin sees the worker's agent.
            self.assertTrue(r["headers"]["User-Agent"].startswith("Mozilla/5.0 (X11; Linux aarch64)"), r)
            self.assertNotIn("Icy-MetaData", r["headers"])

        size = len(self.clip)
        status, headers, body = relaycase.http(url, headers={"Range": "bytes=0-"})
        self.assertEqual(status, 206)
        self.assertEqual(headers["Content-Range"], "bytes 0-%d/%d" % (size - 1, size))
        self.assertEqual(headers["Content-Length"], str(size))
        self.assertEqual(headers["Accept-Ranges"], "bytes")
        self.assertEqual(headers["Content-Type"], "video/mp4")
        self.assertEqual(body, self.clip)
        status, headers, body = relaycase.http(url, headers={"Range": "bytes=100-199"})
        self.assertEqual((status, headers["Content-Range"], body), (206, "bytes 100-199/%d" % size,
                                                                    self.clip[100:200]))
        self.assertEqual(self.upstream_requests("/clip.mp4", mark)[-1]["headers"]["Range"], "bytes=100-199")
        status, headers, body = relaycase.http(url)
        self.assertEqual((status, len(body)), (200, size))
        self.assertNotIn("Range", self.upstream_requests("/clip.mp4", mark)[-1]["headers"])
        status, headers, body = relaycase.http(url, method="HEAD", headers={"Range": "bytes=0-"})
        self.assertEqual((status, headers["Content-Length"], body), (206, str(size), b""))
        self.assertEqual(self.upstream_requests("/clip.mp4", mark)[-1]["method"], "HEAD")

    def test_error_replies(self):
        ev = self.start_tube("/err.mp4")
        url = ev["muxed_url"]
        other = url.rsplit("/", 1)[0] + "/other"
        self.assertEqual(relaycase.http(other)[::2], (404, b"404 page not found\n"))
        self.assertEqual(relaycase.http(url, method="POST", body=b"x")[::2], (404, b"404 page not found\n"))

        size = len(self.clip)
        self.origins.route(HOST, "/err.mp4", lambda req: velsandbox.Response(
            416, [("Content-Range", "bytes */%d" % size), ("Content-Type", "text/plain")], b"no"))
        status, headers, body = relaycase.http(url, headers={"Range": "bytes=%d-" % (size + 10)})
        self.assertEqual((status, headers["Content-Range"], body), (416, "bytes */%d" % size, b"no"))

        self.origins.route(HOST, "/err.mp4", velsandbox.reply(403, b"forbidden"))
        status, headers, body = relaycase.http(url)
        self.assertEqual((status, body), (502, b"upstream\n"))
        self.assertTrue(headers["Content-Type"].startswith("text/plain"))

        # A redirect the policy refuses (plain http) and a host without a public address: "network".
        self.origins.route(HOST, "/err.mp4", velsandbox.redirect("http://cdn.vel.test/clip.mp4"))
        self.assertEqual(relaycase.http(url)[::2], (502, b"network\n"))
        self.origins.route(HOST, "/err.mp4", velsandbox.redirect("https://private.vel.test/clip.mp4"))
        self.assertEqual(relaycase.http(url)[::2], (502, b"network\n"))

    def test_stop_ends_open_transfers_and_closes_the_port(self):
        ev = self.start_tube("/slow.mp4", output="headphones")
        url = ev["muxed_url"]
        # The next upstream answer sends its head and a little, then holds the connection.
        self.origins.route(HOST, "/slow.mp4", velsandbox.stall(self.clip[:1000], headers_first=True))
        port = relaycase.port_of(url)
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % url.split(str(port), 1)[1]).encode())
        got = b""
        while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < 1000:
            chunk = s.recv(65536)
            self.assertTrue(chunk, got)
            got += chunk
        self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"), got)
        stalled = self.origins.requests(host=HOST, path="/slow.mp4")[-1]["conn"]

        self.request += 1
        self.worker.send(cmd="stop", request=self.request)
        self.assertEqual(self.worker.wait_event("stopped", self.request)["event"], "stopped")
        s.settimeout(3)
        try:
            rest = s.recv(65536)
        except ConnectionResetError:
            rest = b""
        self.assertEqual(rest, b"")  # the transfer has ended
        s.close()
        self.origins.wait_for(lambda evs: any(e["kind"] == "closed" and e["conn"] == stalled for e in evs),
                              timeout=3)
        self.assertTrue(relaycase.refused(url))


if __name__ == "__main__":
    unittest.main()
