"""tinyalsa route hooks, with the stand-in player on the stand-in tinyalsa library."""

import unittest

from shimharness import ShimTestCase


class TinyalsaRoute(ShimTestCase):
    def tiny(self, route, env=None, asked=(2, 5)):
        full = {"VEL_STANDIN_AUDIO": "tinyalsa", "VEL_STANDIN_TINY_CARD": str(asked[0]),
                "VEL_STANDIN_TINY_DEVICE": str(asked[1])}
        full.update(env or {})
        return self.player(env=full, pcm=route)

    def test_route_table(self):
        # route, card and device opened (None: refused, no open), pcm_error, pcm_written
        cases = [
            ("speaker", (0, 0), 0, True),
            ("plughw:1,0", (1, 0), 0, True),
            ("plughw:31,31", (31, 31), 0, True),
            ("plughw:1,0x", None, -22, False),
            ("plughw:32,0", None, -22, False),
            ("plughw:0,32", None, -22, False),
            ("plughw:1", None, -22, False),
            ("hw:0,0", None, -22, False),
            (None, None, -22, False),
        ]
        runs = [(self.tiny(route), route, opened, err, written) for route, opened, err, written in cases]
        for s, route, opened, err, written in runs:
            s.wait_trace("demo tiny_open")
            st = s.wait_status(lambda st: st["frame_seen"] and st["position_ms"] > 300)
            s.settle()
            st = s.status()
            self.assertEqual((st["pcm_error"], st["pcm_written"]), (err, written), route)
            opens = s.calls("pcm_open")
            if opened is None:
                self.assertEqual(opens, [], route)
                self.assertEqual(s.calls("demo tiny_open"), ["demo tiny_open card=2 device=5 -> null"])
            else:
                self.assertEqual(opens, ["pcm_open card=%d device=%d flags=0x0 -> ready" % opened], route)

    def test_device_that_does_not_open(self):
        s = self.tiny("plughw:1,0", env={"VEL_STANDIN_TINY_MISSING_CARD": "1"})
        s.wait_trace("demo tiny_open")
        s.settle()
        st = s.status()
        self.assertEqual((st["pcm_error"], st["pcm_written"]), (-19, False))
        self.assertIn("demo tiny_open card=2 device=5 -> not-ready", s.trace())

    def test_write_calls(self):
        # write call, frames per write, pcm_written
        cases = [
            ("write", 4410, True), ("mmap_write", 4410, True), ("writei", 4410, True), ("mmap_commit", 4410, True),
            ("write", 0, False), ("mmap_write", 0, False), ("writei", 0, False), ("mmap_commit", 0, False),
        ]
        runs = [(self.tiny("speaker", env={"VEL_STANDIN_TINY_WRITE": call, "VEL_STANDIN_AUDIO_FRAMES": str(frames)}),
                 call, frames, want) for call, frames, want in cases]
        for s, call, frames, want in runs:
            s.wait_trace("pcm_%s" % call, count=3)
            s.settle()
            self.assertEqual(s.status()["pcm_written"], want, (call, frames))

    def test_capture_untouched_and_writes_elsewhere_do_not_count(self):
        s = self.tiny("plughw:1,0", env={"VEL_STANDIN_TINY_STRAY": "1"})
        s.wait_trace("pcm_writei", count=3)
        s.settle()
        st = s.status()
        self.assertEqual((st["pcm_error"], st["pcm_written"]), (0, False))
        opens = s.calls("pcm_open")
        self.assertEqual(opens, ["pcm_open card=1 device=0 flags=0x0 -> ready",
                                 "pcm_open card=2 device=5 flags=0x10000000 -> ready"])


if __name__ == "__main__":
    unittest.main()
