"""The control thread: each new control line applied once, inside the stand-in player."""

import unittest

from shimharness import INITIAL_RECT, ShimTestCase, layer_lines


def reissues(s):
    """Layer requests the shim sent on its own (the player's requests carry two entries)."""
    return [r for r in layer_lines(s) if r["count"] == "1"]


class ControlLines(ShimTestCase):
    def started(self, env=None, **kw):
        s = self.player(env=env, **kw)
        s.wait_status(lambda st: st["frame_seen"] and st["position_ms"] >= 0)
        return s

    def test_sequence_rules(self):
        s = self.started()
        steps = [
            ("sequence 0 never applies", dict(sequence=0, volume=30), False),
            ("first line", dict(sequence=1, volume=30), True),
            ("same sequence again", dict(sequence=1, volume=80), False),
            ("word other than state", dict(sequence=2, volume=80, word="hello"), False),
            ("that sequence with state", dict(sequence=2, volume=80), True),
            ("number beyond 32 bits", dict(sequence=3, volume=4294967346), False),
            ("sequence beyond 64 bits", dict(sequence=18446744073709551616, volume=10), False),
            ("largest sequence", dict(sequence=18446744073709551615, volume=10), True),
        ]
        applied = 0
        for name, line, want in steps:
            s.control(**line)
            s.settle()
            applied += 1 if want else 0
            self.assertEqual(len(reissues(s)), applied, name)
        # Lines with seek id 0 and paused 0 never seek, pause or start.
        self.assertEqual((len(s.calls("TPlayerSeekTo")), len(s.calls("TPlayerPause"))), (0, 0))
        self.assertEqual(len(s.calls("TPlayerStart")), 1)
        volumes = [c for c in s.calls("TPlayerSetVolume")][1:]  # the first is the start's
        self.assertEqual(volumes, ["TPlayerSetVolume 12 -> 0", "TPlayerSetVolume 32 -> 0", "TPlayerSetVolume 4 -> 0"])

        # A ten-field line is not a line.
        with open(s.dir + "/control", "w") as f:
            f.write("9 state 0 50 64 80 896 504 0 0\n")
        s.settle()
        self.assertEqual(len(reissues(s)), applied)

    def test_rectangle_rule_and_hidden(self):
        s = self.started()
        steps = [
            (dict(rect=(63, 81, 897, 505)), (62, 80, 896, 504), "1"),
            (dict(rect=(0, 0, 31, 100), hidden=1), (62, 80, 896, 504), "0"),   # invalid: kept; hidden applies
            (dict(rect=(0, 0, 1024, 768), hidden=0), (0, 96, 1024, 576), "1"),  # shown again
            (dict(rect=(64, 80, -896, 504)), (0, 96, 1024, 576), "1"),
            (dict(rect=(2147483600, 0, 100, 100)), (0, 96, 1024, 576), "1"),
            (dict(rect=(0, 0, 100, 100), hidden=-1), (0, 22, 100, 56), "0"),
            (dict(rect=(0, 0, 100, 100), hidden=-1), (0, 22, 100, 56), "0"),   # same state: re-issued again
        ]
        for i, (line, window, enable) in enumerate(steps):
            s.control(**line)
            s.settle()
            sent = reissues(s)
            self.assertEqual(len(sent), i + 1, line)
            e = sent[-1]["entries"][0]
            self.assertEqual((e["ch"], e["win"], e["en"], e["z"]), ("0", window, enable, "15"), line)

    def test_volume_clamp_and_mapping(self):
        s = self.started(volume=50)
        cases = [(150, 40), (-5, 0), (55, 22), (50, 20), (1, 0), (100, 40)]
        for volume, want in cases:
            s.control(volume=volume)
            s.settle()
            self.assertEqual(s.calls("TPlayerSetVolume")[-1], "TPlayerSetVolume %d -> 0" % want, volume)

    def test_seek_id_and_range(self):
        s = self.started(env={"VEL_STANDIN_DURATION_MS": "90000000"})
        steps = [
            (dict(seek_id=0, seek_ms=0), None),
            (dict(seek_id=1, seek_ms=5000), 5000),
            (dict(seek_id=1, seek_ms=9000), None),        # same id
            (dict(seek_id=2, seek_ms=86400001), None),    # beyond a day
            (dict(seek_id=2, seek_ms=-1), None),          # read unsigned: beyond a day
            (dict(seek_id=2, seek_ms=86400000), 86400000),  # id 2 was not kept by the refusals
        ]
        seeks = []
        for line, want in steps:
            s.control(**line)
            s.settle()
            if want is not None:
                seeks.append("TPlayerSeekTo %d -> 0" % want)
            self.assertEqual(s.calls("TPlayerSeekTo"), seeks, line)
            if want is not None:
                st = s.wait_status(lambda st: st["position_ms"] >= want)
                self.assertLess(st["position_ms"], want + 3000)

    def test_pause_and_resume_through_player_calls(self):
        s = self.started()
        s.control(paused=1)
        st = s.wait_status(lambda st: not st["started"] and not st["playing"])
        self.assertEqual(len(s.calls("TPlayerPause")), 1)
        self.assertEqual(s.calls("demo stdin"), [])
        frozen = st["position_ms"]
        s.control(paused=1, volume=60)   # still paused: no second pause
        s.settle(3)
        self.assertEqual(len(s.calls("TPlayerPause")), 1)
        self.assertEqual(s.status()["position_ms"], frozen)
        starts = len(s.calls("TPlayerStart"))
        s.control(paused=0)
        st = s.wait_status(lambda st: st["started"] and st["playing"] and st["position_ms"] > frozen)
        self.assertEqual(len(s.calls("TPlayerStart")), starts + 1)

    def test_resume_by_control_line_does_not_count_as_a_start(self):
        # The player's own start fails; a later resume through the control line succeeds but goes
        # to the player's call, not the hook, so the shim still reports no position or duration.
        s = self.player(env={"VEL_STANDIN_START_FAILS_FIRST": "1"})
        s.wait_trace("TPlayerStart")
        s.control(paused=1)
        s.wait_trace("TPlayerPause")
        s.control(paused=0)
        st = s.wait_status(lambda st: st["started"])
        s.settle()
        st = s.status()
        self.assertTrue(st["playing"])
        self.assertEqual((st["position_ms"], st["duration_ms"]), (-1, 0))
        self.assertEqual(s.calls("TPlayerGetCurrentPosition"), [])
        self.assertEqual(len(s.calls("TPlayerSetVolume")), 1, "only the hooked start applies the volume")

    def test_layer_turned_off_by_player_is_not_reissued(self):
        s = self.started()
        s.control()
        s.settle()
        self.assertEqual(len(reissues(s)), 1)
        s.send("layer off")
        s.wait_trace("demo layer off")
        s.control(hidden=0, rect=INITIAL_RECT, volume=10)
        s.settle()
        self.assertEqual(len(reissues(s)), 1)
        self.assertEqual(s.calls("TPlayerSetVolume")[-1], "TPlayerSetVolume 4 -> 0")


if __name__ == "__main__":
    unittest.main()
