"""A lookup cancelled by a later command stops its transfers at once and answers nothing."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netcase  # noqa: E402

netcase.enter(__file__)
import velsandbox  # noqa: E402
import unittest  # noqa: E402


class Cancel(netcase.WorkerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        o = cls.origins
        o.route("cdn.vel.test", "/clip.mp4", velsandbox.serve_bytes(netcase.MP4))
        o.route("slow.vel.test", "/silent.mp4", velsandbox.stall())
        o.route("slow.vel.test", "/trickle.mp4", velsandbox.stall(netcase.MP4[:20], headers_first=True))

    def start_stalled(self, path):
        self.request += 1
        first = self.request
        self.worker.send(cmd="prepare", source="https://slow.vel.test" + path, quality=720, request=first)
        reqs = self.origins.wait_for(lambda evs: [e for e in evs if e["kind"] == "request"
                                                  and e.get("path") == path
                                                  and e["conn"] not in self.seen_conns], timeout=5)
        self.assertTrue(reqs, "the origin never saw the request")
        conn = reqs[-1]["conn"]
        self.seen_conns.add(conn)
        return first, conn

    def closed_within(self, conn, seconds):
        t0 = time.monotonic()
        closed = self.origins.wait_for(
            lambda evs: [e for e in evs if e["kind"] == "closed" and e["conn"] == conn], timeout=seconds)
        return closed, time.monotonic() - t0

    def setUp(self):
        super().setUp()
        self.seen_conns = set()

    def test_later_prepare_closes_the_connection_at_once(self):
        for path in ("/silent.mp4", "/trickle.mp4"):
            with self.subTest(path):
                first, conn = self.start_stalled(path)
                time.sleep(0.3)
                self.assertFalse(self.origins.events("closed", conn=conn))
                events = self.prepare("https://cdn.vel.test/clip.mp4")
                self.assertEqual(events[-1]["event"], "ready", events)
                closed, took = self.closed_within(conn, 1.0)
                self.assertTrue(closed, "stalled transfer still open")
                self.assertFalse([e for e in events if e.get("request") == first], events)

    def test_stop_closes_the_connection_and_answers_stopped(self):
        first, conn = self.start_stalled("/silent.mp4")
        self.request += 1
        self.worker.send(cmd="stop", request=self.request)
        closed, _ = self.closed_within(conn, 1.0)
        self.assertTrue(closed)
        events = self.worker.quiet_for(1.0)
        self.assertEqual([e["event"] for e in events], ["stopped"], events)


if __name__ == "__main__":
    unittest.main()
