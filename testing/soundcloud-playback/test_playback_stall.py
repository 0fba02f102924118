"""A host that stops reading descriptor 3 without pausing: after more than 20 s the play fails with
"pcm_channel_stalled" (the real time limit)."""
import time
import unittest

import playback_env as pe

pe.enter_sandbox(__file__)


class StallTest(unittest.TestCase):
    def test_stalled_channel(self):
        env = pe.Env()
        self.addCleanup(env.close)
        s = env.service([pe.format_entry("aac", "/aac/playlist.m3u8")])
        self.addCleanup(s.close)
        pe.play(s, 21)
        self.assertEqual(s.event()["event"], "playing")
        # Not reading: the channel fills within a second (6 s of audio is about 2 MB of samples).
        start = time.monotonic()
        ev = s.event(timeout=40)
        waited = time.monotonic() - start
        self.assertEqual((ev["event"], ev["reason"], ev["stream_id"]), ("error", "pcm_channel_stalled", 21))
        self.assertGreater(waited, 19.0)
        # What did get written is whole packets of stream 21 and no end packet.
        packets = pe.read_stream(s, timeout=1, until_end=False)
        self.assertTrue(packets)
        self.assertFalse([p for p in packets if p[3] == 1])


if __name__ == "__main__":
    unittest.main()
