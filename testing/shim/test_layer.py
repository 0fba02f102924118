"""Video layer capture and placement, inside the stand-in player."""

import unittest

from shimharness import ShimTestCase, layer_lines

UI_LAYER = {"ch": "1", "en": "1", "z": "1", "win": (0, 0, 1024, 768), "buf": "1024x768", "crop": "0x0"}


class LayerPlacement(ShimTestCase):
    def test_fit_table_for_both_requests(self):
        # request, buffer, crop, VEL_MV_RECT, wanted window, wanted status size
        cases = [
            ("0x47", "1920x1080", None, None, (64, 80, 896, 504), (1920, 1080)),
            ("0x49", "1920x1080", None, None, (64, 80, 896, 504), (1920, 1080)),
            ("0x47", "640x480", None, None, (176, 80, 672, 504), (640, 480)),
            ("0x49", "640x480", None, None, (176, 80, 672, 504), (640, 480)),
            ("0x47", "1920x1088", "1920x817", None, (64, 142, 896, 380), (1920, 817)),
            ("0x49", "1920x1088", "1920x817", None, (64, 142, 896, 380), (1920, 817)),
            ("0x47", "1920x1080", None, "0 0 100 100", (0, 22, 100, 56), (1920, 1080)),
            ("0x49", "1920x1080", None, "0 0 100 100", (0, 22, 100, 56), (1920, 1080)),
            # Unusable sizes leave the player's own window, still raised.
            ("0x47", "0x0", None, None, (0, 0, 1024, 768), (0, 0)),
            ("0x49", "8193x1080", None, None, (0, 0, 1024, 768), (0, 0)),
        ]
        sessions = []
        for request, buf, crop, rect, window, size in cases:
            env = {"VEL_STANDIN_DISP_REQUEST": request, "VEL_STANDIN_VIDEO": buf}
            if crop:
                env["VEL_STANDIN_CROP"] = crop
            sessions.append((self.player(env=env, rect=rect), (request, buf, crop, rect), window, size))
        for s, case, window, size in sessions:
            st = s.wait_status(lambda st: st["frame_seen"])
            self.assertEqual((st["width"], st["height"]), size, case)
            sent = layer_lines(s)[0]
            self.assertEqual(sent["req"], case[0])
            video, ui = sent["entries"]
            self.assertEqual((video["ch"], video["en"], video["z"], video["win"]), ("0", "1", "15", window), case)
            self.assertEqual(ui, UI_LAYER, "other channels pass untouched")
            # The shim's own re-issue uses the captured entry, the same request and the same rectangle.
            s.control(rect=tuple(int(v) for v in (case[3] or "64 80 896 504").split()))
            s.settle()
            again = [r for r in layer_lines(s) if r["count"] == "1"]
            self.assertEqual(len(again), 1, case)
            self.assertEqual(again[0]["req"], case[0])
            self.assertEqual(again[0]["entries"][0]["win"], window, case)

    def test_hidden_before_first_picture_still_counts_as_seen(self):
        # The line is applied before the player is created; the rectangle the create then reads
        # from VEL_MV_RECT (as the worker always sets it) must not show the layer again.
        cases = [(None, (64, 80, 896, 504)), ((0, 0, 1024, 768), (0, 96, 1024, 576))]
        sessions = [(self.player(env={"VEL_STANDIN_CREATE_DELAY_MS": "800"}, rect=rect), rect, window)
                    for rect, window in cases]
        for s, _, _ in sessions:
            s.control(hidden=1)
        for s, rect, window in sessions:
            st = s.wait_status(lambda st: st["frame_seen"])
            video = layer_lines(s)[0]["entries"][0]
            self.assertEqual((video["en"], video["z"], video["win"]), ("0", "15", window), rect)
            self.assertEqual((st["width"], st["height"]), (1920, 1080))

    def test_failed_request_is_not_a_seen_frame(self):
        s = self.player(env={"VEL_STANDIN_DISP_FAIL": "1"})
        s.wait_trace("disp_ioctl")
        s.settle()
        st = s.status()
        self.assertFalse(st["frame_seen"])
        self.assertEqual(layer_lines(s)[0]["result"], -1)
        self.assertTrue(st["pcm_written"])

    def test_no_layer_no_picture(self):
        s = self.player(env={"VEL_STANDIN_DISPLAY": "0"})
        st = s.wait_status(lambda st: st["pcm_written"] and st["position_ms"] > 300)
        self.assertFalse(st["frame_seen"])
        self.assertEqual((st["width"], st["height"]), (0, 0))
        s.control()
        s.settle()
        self.assertEqual(layer_lines(s), [], "nothing captured, nothing re-issued")


if __name__ == "__main__":
    unittest.main()
