"""A host that stops reading descriptor 3: after more than 20 s without pausing the play fails with
"pcm_channel_stalled" (the real time limit), and whatever becomes of a packet that went out in part
(a stall, a stop, a quit), every byte on the channel still parses as whole packets.

The channel is a pipe here: a pipe takes part of a packet when it has less room than a whole one, and
its 64 KiB never hold a whole number of 8208-byte packets, so a host that stops reading always leaves
the service in the middle of one."""
import fcntl
import os
import select
import struct
import termios
import time
import unittest

import playback_env as pe

pe.enter_sandbox(__file__)

AAC = [pe.format_entry("aac", "/aac/playlist.m3u8")]
PACKET = 16 + 4 * 2048  # every audio packet of this track is a full one


def queued(service):
    """Bytes waiting in the channel."""
    return struct.unpack("i", fcntl.ioctl(service.pcm, termios.FIONREAD, b"\0\0\0\0"))[0]


def wait_full(test, service, already_read=0, timeout=60):
    """Waits until the service has filled the pipe in the middle of a packet: the bytes in it stay the
    same for half a second, and with `already_read` they are not a whole number of packets. (How many
    bytes a full pipe holds depends on how the kernel packed the writes.)"""
    deadline = time.monotonic() + timeout
    last, same = -1, 0
    while True:
        test.assertLess(time.monotonic(), deadline, "the channel never filled in the middle of a packet")
        level = queued(service)
        same = same + 1 if level == last else 0
        last = level
        if same >= 10 and (level + already_read) % PACKET != 0:
            return
        time.sleep(0.05)


def read_raw(service, stream_id, data=b"", timeout=15):
    """Every byte of the channel (after `data`, read before) until the end packet of `stream_id` has
    been read (or nothing comes for `timeout` seconds), as packet headers in order. A torn packet shows
    as a header that is not one."""
    packets, at = [], 0
    while True:
        ready, _, _ = select.select([service.pcm], [], [], timeout)
        chunk = os.read(service.pcm, 65536) if ready else b""
        if not chunk:
            return packets
        data += chunk
        while len(data) - at >= 16:
            sid, count, rate, flags = struct.unpack_from("<IIII", data, at)
            if count > 2048 or flags > 1:
                return packets + [(sid, count, rate, flags)]  # not a header: the stream is torn
            if len(data) - at < 16 + 4 * count:
                break
            packets.append((sid, count, rate, flags))
            at += 16 + 4 * count
            if flags == 1 and sid == stream_id:
                return packets


class StallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = pe.Env()

    @classmethod
    def tearDownClass(cls):
        cls.env.close()

    def service(self):
        s = self.env.service(AAC, pcm="pipe")
        self.addCleanup(s.close)
        return s

    def assert_parses(self, packets, old, new):
        """Every header is a packet of one of the two streams, and the new stream ends whole."""
        for sid, count, rate, flags in packets:
            self.assertIn(sid, (old, new), packets[-5:])
            if flags == 1:
                self.assertEqual((count, rate), (0, 0))
            else:
                self.assertEqual(flags, 0)
                self.assertTrue(0 < count <= 2048 and count % 2 == 0, (sid, count, rate, flags))
                self.assertTrue(8000 <= rate <= 192000, (sid, count, rate, flags))
        self.assertEqual(packets[-1], (new, 0, 0, 1))
        frames = sum(c // 2 for sid, c, _, f in packets if sid == new and f == 0)
        self.assertGreater(frames, pe.RATE * (pe.SECONDS - 1))

    def test_stalled_or_stopped_in_the_middle_of_a_packet(self):
        # Two hosts side by side. One stops reading without pausing and gets "pcm_channel_stalled"
        # after 20 s; the other reads in 4096-byte pieces, stops reading, sends "stop" and idles for as
        # long. Then both play another stream and read everything: all of it parses.
        stalled, stopped = self.service(), self.service()
        pe.play(stalled, 21)
        self.assertEqual(stalled.event()["event"], "playing")
        playing = time.monotonic()
        pe.play(stopped, 31)
        self.assertEqual(stopped.event()["event"], "playing")
        pieces = b""
        for _ in range(3):
            pieces += os.read(stopped.pcm, 4096)
        wait_full(self, stalled)
        wait_full(self, stopped, already_read=len(pieces))
        start = time.monotonic()
        stopped.command({"cmd": "stop"})

        ev = stalled.event(timeout=40)
        self.assertEqual((ev["event"], ev["reason"], ev["stream_id"]), ("error", "pcm_channel_stalled", 21))
        self.assertGreater(time.monotonic() - playing, 19.0)
        while time.monotonic() - start < 22:
            time.sleep(0.1)
        self.assertTrue(stopped.no_event(0.1))

        pe.play(stalled, 22)
        pe.play(stopped, 32)
        self.assert_parses(read_raw(stalled, 22), 21, 22)
        self.assert_parses(read_raw(stopped, 32, pieces), 31, 32)

    def test_quit_in_the_middle_of_a_packet_ends_the_service_at_once(self):
        # The host never reads again: a writer that sent part of a packet must not hold the exit.
        s = self.service()
        pe.play(s, 41)
        self.assertEqual(s.event()["event"], "playing")
        wait_full(self, s)
        started = time.monotonic()
        s.command({"cmd": "quit"})
        status = s.wait(15)
        elapsed = time.monotonic() - started
        print("quit with a packet half out: exit after %.3f s" % elapsed)
        self.assertEqual(status, 0, "still running %.1f s after quit" % elapsed)
        # Well below the 20 s a writer waiting for room would take.
        self.assertLess(elapsed, 10)


if __name__ == "__main__":
    unittest.main()
