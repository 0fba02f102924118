#!/usr/bin/env python3
"""The chunked reader of separate video and audio URLs, seen from the loopback server's log."""
import os
import shutil
import unittest

from tubetest import RangeServer, TubeCase, run_host

MIB10 = 10 * 1024 * 1024


class ChunkedTest(TubeCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.root = os.path.dirname(cls.fx.path("big_video.mp4"))
        cls.fx.path("audio.m4a")

    def setUp(self):
        self.srv = RangeServer(self.root)

    def tearDown(self):
        self.srv.close()

    def split(self, *extra, run=4):
        return run_host(["--video-url=" + self.srv.url("big_video.mp4"), "--audio-url=" + self.srv.url("audio.m4a"),
                         "--script=0:open", "--run=%g" % run, *extra])

    def expected_ranges(self, size):
        out, pos = [], 0
        while pos < size:
            end = min(pos + MIB10, size)
            out.append("bytes=%d-%d" % (pos, end - 1))
            pos = end
        return out

    def test_ranges_of_ten_mib_size_learnt_from_first_reply(self):
        size = os.path.getsize(self.fx.path("big_video.mp4"))
        self.assertGreater(size, MIB10 + 1)
        t = self.split()
        self.assertTrue(any(l.startswith("opened in") for l in t.logs()), t.logs())
        video = [e["range"] for e in self.srv.requests("big_video.mp4")]
        # The first range is asked before the size is known; the last is cut to the size; nothing is
        # asked at the end of the file.
        self.assertEqual(video, ["bytes=0-%d" % (MIB10 - 1)] + self.expected_ranges(size)[1:])
        self.assertEqual([e["range"] for e in self.srv.requests("audio.m4a")], ["bytes=0-%d" % (MIB10 - 1)])

    def test_size_from_the_record_cuts_every_range(self):
        size = os.path.getsize(self.fx.path("big_video.mp4"))
        asize = os.path.getsize(self.fx.path("audio.m4a"))
        self.split("--video-size=%d" % size, "--audio-size=%d" % asize)
        self.assertEqual([e["range"] for e in self.srv.requests("big_video.mp4")], self.expected_ranges(size))
        self.assertEqual([e["range"] for e in self.srv.requests("audio.m4a")], ["bytes=0-%d" % (asize - 1)])

    def test_failed_requests_are_retried_with_growing_pauses(self):
        self.srv.set_faults({"fail": {"/audio.m4a": 3}})
        t = self.split(run=6)
        reqs = self.srv.requests("audio.m4a")
        self.assertEqual([e["status"] for e in reqs], [503, 503, 503, 206])
        gaps = [b["t"] - a["t"] for a, b in zip(reqs, reqs[1:])]
        for gap, pause in zip(gaps, (0.4, 0.8, 1.2)):
            self.assertGreaterEqual(gap, pause - 0.02, gaps)
            self.assertLess(gap, pause + 0.5, gaps)
        self.assertEqual(sum(l.startswith("http open failed at 0: ") for l in t.logs()), 3, t.logs())
        self.assertTrue(any(l.startswith("opened in") for l in t.logs()), t.logs())
        self.assertNotEqual(t.last()["state"], 6)

    def test_fourth_failure_is_an_io_error(self):
        self.srv.set_faults({"fail": {"/audio.m4a": 4}})
        t = self.split(run=8)
        self.assertEqual(len(self.srv.requests("audio.m4a")), 4)
        self.assertEqual(t.last()["state"], 6)
        self.assertEqual(t.last()["message"], "Không mở được luồng (Input/output error)")

    def test_close_wakes_a_retry_pause(self):
        self.srv.set_faults({"refuse": ["/audio.m4a"]})
        t = run_host(["--video-url=" + self.srv.url("big_video.mp4"), "--audio-url=" + self.srv.url("audio.m4a"),
                      "--script=0:open;1.0:quit", "--run=5"])
        quit_at = [a["t"] for a in t.kind("action") if a["name"] == "quit"][0]
        self.assertLess(t.done()["t"] - quit_at, 0.3)

    def test_user_agent_and_headers_reach_the_server(self):
        self.split("--user-agent=TubeHost/1.0", "--headers=X-Test: yes\r\n", run=1)
        self.assertEqual({(e["user_agent"], e["x_test"]) for e in self.srv.requests()}, {("TubeHost/1.0", "yes")})


if __name__ == "__main__":
    unittest.main()
