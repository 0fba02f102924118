"""The split-stream feed "/mv.ts" with the real bridge: ffprobe reads one transport stream with both
streams from two ranged HTTPS inputs; other ranges get 416 and leave the stream; the stream is taken
once; a player that hangs up, and the feed's stop, end the bridge."""
import json
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relaycase  # noqa: E402

relaycase.enter(__file__)
import unittest  # noqa: E402
import urllib.parse  # noqa: E402
import velsandbox  # noqa: E402

HOST = "media.vel.test"
VIDEO = "https://%s/v.mp4" % HOST
AUDIO = "https://%s/a.m4a" % HOST


def bridges():
    """Pids of running bridges in this sandbox (its own PID namespace)."""
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % pid) as f:
                comm = f.read().strip()
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if comm.startswith("vel-mv-remux") and state != "Z":
            out.append(int(pid))
    return out


def capped(data, cap, content_type="video/mp4"):
    """A route whose range answers hold at most `cap` bytes, with a Content-Range that says so."""
    def handle(req):
        start, end = velsandbox.parse_range(req.header("Range"), len(data))
        end = min(end, start + cap - 1)
        return velsandbox.Response(206, [("Content-Type", content_type), ("Accept-Ranges", "bytes"),
                                         ("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))],
                                   data[start:end + 1])
    return handle


def packets(url):
    """{codec name: packet count} of the whole stream at `url`."""
    out = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-count_packets", "-show_streams", url],
                         capture_output=True, text=True, timeout=60)
    return {s["codec_name"]: int(s["nb_read_packets"]) for s in json.loads(out.stdout or "{}").get("streams", [])}


def wait_until(pred, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


class Feed(relaycase.WorkerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        os.symlink(relaycase.built.path("vel-mv-remux.elf"), os.path.join(cls.cwd, "bin", "tg5040", "vel-mv-remux.elf"))
        cls.video = relaycase.clip("h264_faststart")
        cls.audio = relaycase.clip("aac_mp4")
        cls.origins.route(HOST, "/v.mp4", velsandbox.serve_bytes(cls.video))
        cls.origins.route(HOST, "/a.m4a", velsandbox.serve_bytes(cls.audio, "audio/mp4"))
        cls.origins.route(HOST, "/capped-v.mp4", capped(cls.video, 16384))
        cls.origins.route(HOST, "/capped-a.m4a", capped(cls.audio, 16384, "audio/mp4"))
        # A longer clip whose stream outlasts what the sockets between bridge and player hold.
        long_path = relaycase.media_fixtures.scratch("long.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=640x360:rate=25", "-t", "30", "-c:v", "libx264", "-preset",
                        "ultrafast", "-b:v", "3M", "-g", "25", "-pix_fmt", "yuv420p", "-movflags",
                        "+faststart", long_path], check=True)
        with open(long_path, "rb") as f:
            cls.origins.route(HOST, "/long.mp4", velsandbox.serve_bytes(f.read()))

    def setUp(self):
        super().setUp()
        self.drivers = []

    def tearDown(self):
        for d in self.drivers:
            if d.poll() is None:
                d.kill()
            d.wait()
            d.stdout.close()
            d.stdin.close()
        super().tearDown()

    def feed(self, video=VIDEO, audio=AUDIO, start_ms=0):
        """Starts a feed; returns (driver process, feed URL)."""
        d = subprocess.Popen([relaycase.built.path("feed-driver"), video, audio, str(start_ms)], cwd=self.cwd,
                             env=self.worker_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.drivers.append(d)
        line = d.stdout.readline().decode().strip()
        self.assertTrue(line.startswith("url http://127.0.0.1:"), line)
        url = line.split(" ", 1)[1]
        # A random token before "/mv.ts": the base name of TMPDIR and 12 base-36 characters.
        self.assertRegex(urllib.parse.urlsplit(url).path, r"^/[^/]+[0-9a-z]{12}/mv\.ts$")
        return d, url

    def stop(self, d):
        d.stdin.write(b"stop\n")
        d.stdin.flush()
        self.assertEqual(d.stdout.readline(), b"stopped\n")
        self.assertEqual(d.wait(10), 0)

    def test_ffprobe_reads_both_streams_once(self):
        d, url = self.feed()
        mark = time.monotonic()
        probe = relaycase.ffprobe(url)
        self.assertEqual(relaycase.codecs(probe), ["aac", "h264"])
        self.assertEqual(probe["format"]["format_name"], "mpegts")
        # Every input read was a ranged GET with the worker's agent.
        reqs = [r for r in self.origins.requests(host=HOST) if r["time"] > mark]
        self.assertEqual({r["path"] for r in reqs}, {"/v.mp4", "/a.m4a"})
        for r in reqs:
            self.assertRegex(r["headers"]["Range"], r"^bytes=\d+-$")
            self.assertTrue(r["headers"]["User-Agent"].startswith("Mozilla/5.0 (X11; Linux aarch64)"))
        self.assertEqual(relaycase.http(url)[::2], (409, b"Stream already opened\n"))
        self.assertTrue(wait_until(lambda: not bridges()))
        self.stop(d)
        self.assertTrue(relaycase.refused(url))

    def test_a_server_that_caps_its_ranges_still_gives_the_whole_stream(self):
        d, url = self.feed()
        whole = packets(url)
        self.stop(d)
        self.assertEqual(sorted(whole), ["aac", "h264"])
        d, url = self.feed(video="https://%s/capped-v.mp4" % HOST, audio="https://%s/capped-a.m4a" % HOST)
        self.assertEqual(packets(url), whole)
        self.stop(d)
        # Each capped answer was followed by a request for the rest, where it ended.
        starts = [int(r["headers"]["Range"][6:-1]) for r in self.origins.requests(host=HOST, path="/capped-v.mp4")]
        self.assertIn(16384, starts)

    def test_other_ranges_and_requests_leave_the_stream(self):
        d, url = self.feed()
        for rng in ("bytes=100-", "bytes=0-100"):
            status, headers, body = relaycase.http(url, headers={"Range": rng})
            self.assertEqual((status, body), (416, b"Use restart-at-time for live DASH seeking\n"))
            self.assertTrue(headers["Content-Type"].startswith("text/plain"))
        self.assertEqual(relaycase.http(url, method="HEAD")[0], 404)
        self.assertEqual(relaycase.http(url.replace("/mv.ts", "/x.ts"))[::2], (404, b"404 page not found\n"))
        # Without its token no local process can take the one stream.
        bare = "http://127.0.0.1:%d/mv.ts" % relaycase.port_of(url)
        self.assertEqual(relaycase.http(bare)[::2], (404, b"404 page not found\n"))
        self.assertEqual(bridges(), [])
        status, headers, body = relaycase.http(url + "?start=1", headers={"Range": "bytes=0-"})
        self.assertEqual((status, headers["Content-Type"], headers["Cache-Control"]),
                         (200, "video/mp2t", "no-store"))
        self.assertNotIn("Content-Length", headers)
        self.assertEqual(body[0], 0x47)  # a transport stream packet
        self.assertEqual(len(body) % 188, 0)
        self.stop(d)

    def test_player_hang_up_and_stop_end_the_bridge(self):
        for how in ("hang-up", "stop"):
            with self.subTest(how):
                d, url = self.feed(video="https://%s/long.mp4" % HOST)
                s = socket.create_connection(("127.0.0.1", relaycase.port_of(url)), timeout=10)
                s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % urllib.parse.urlsplit(url).path.encode())
                self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200 OK\r\n"))
                self.assertTrue(wait_until(lambda: len(bridges()) == 1), bridges())
                time.sleep(0.3)
                self.assertEqual(len(bridges()), 1)  # the bridge waits for the player to read on
                if how == "hang-up":
                    # The bridge asks for the video once it runs; on a busy machine that can come after
                    # the reply's head, so the hang-up waits for it.
                    self.assertTrue(self.origins.wait_for(
                        lambda evs: [e for e in evs if e["kind"] == "request" and e.get("path") == "/long.mp4"],
                        timeout=30))
                    s.close()
                    self.assertTrue(wait_until(lambda: not bridges()))
                    # The video channel's upstream transfer was cancelled with it.
                    conns = {r["conn"] for r in self.origins.requests(host=HOST, path="/long.mp4")}
                    self.assertTrue(conns)
                    self.origins.wait_for(lambda evs: conns <= {e["conn"] for e in evs if e["kind"] == "closed"},
                                          timeout=30)
                    closed = {e["conn"] for e in self.origins.events("closed")}
                    self.assertLessEqual(conns, closed)
                    self.assertEqual(relaycase.http(url)[::2], (409, b"Stream already opened\n"))
                    self.stop(d)
                else:
                    self.stop(d)
                    self.assertEqual(bridges(), [])
                    s.settimeout(30)
                    while True:
                        try:
                            if not s.recv(1 << 20):
                                break
                        except ConnectionResetError:
                            break
                    s.close()
                self.assertTrue(relaycase.refused(url))


if __name__ == "__main__":
    unittest.main()
