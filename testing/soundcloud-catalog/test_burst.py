"""The command loop under a burst of commands whose downloads stall: every "cover" and "lyrics" aborts
the one before it, and no abort may hold up the loop. A "source_link" sent after the burst is answered
as soon as the loop reaches it."""
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sandbox"))
import velsandbox  # noqa: E402

velsandbox.reexec_inside(__file__)

from catalog_host import Service, source_link_latency  # noqa: E402

BURST = 600
# What the test holds the loop to: far above the latency of a loop that never waits for an abort (tens
# of milliseconds, printed below), far below the seconds that waiting for 600 of them takes.
LIMIT_SECONDS = 5.0


class BurstTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.ca = velsandbox.TestCA(cls.tmp.name)
        cls.ca.install_system_bundle()
        cls.origins = velsandbox.Origins(cls.ca)
        cls.origins.route_prefix("i1.sndcdn.com", "/slow", velsandbox.stall())
        cls.origins.route("lrclib.net", "/api/search", velsandbox.stall())

    @classmethod
    def tearDownClass(cls):
        cls.origins.close()
        cls.tmp.cleanup()

    def test_aborts_never_hold_up_the_loop(self):
        svc = Service(env={"VEL_SOUNDCLOUD_CA": self.ca.ca_pem,
                           "VEL_SOUNDCLOUD_COVER": os.path.join(self.tmp.name, "cover.jpg"),
                           "VEL_SOUNDCLOUD_LYRICS": os.path.join(self.tmp.name, "lyrics.txt")})
        self.addCleanup(svc.close)
        svc.read_line()
        # Stalled downloads are under way before the burst, so the burst aborts real transfers.
        svc.command({"cmd": "cover", "url": "https://i1.sndcdn.com/slow-first.jpg"})
        svc.command({"cmd": "lyrics", "title": "stall", "artist": "first", "duration_ms": 1000})
        self.assertTrue(self.origins.wait_for(
            lambda evs: sum(1 for e in evs if e["kind"] == "request") >= 2, 20))

        event, latency = source_link_latency(svc, BURST)
        print("source_link after %d stalling cover/lyrics commands: answered in %.1f ms" % (BURST, latency * 1000))
        self.assertIsNotNone(event)
        self.assertEqual((event["event"], event["stream_id"]), ("source_link", "link"))
        self.assertLess(latency, LIMIT_SECONDS)
        # Nothing aborted wrote anything; the service still answers and quits at once.
        svc.command({"cmd": "quit"})
        self.assertEqual(svc.rest(30), [])
        self.assertEqual(svc.wait(10), 0)


if __name__ == "__main__":
    unittest.main()
