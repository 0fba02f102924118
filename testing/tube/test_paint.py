#!/usr/bin/env python3
"""Presentation: where the picture lands in the host's rectangle, when paint and draw draw, and
areas that must not become the decoder's target."""
import unittest

from tubetest import TubeCase, run_host


class PaintTest(TubeCase):
    def run_clip(self, script, run, *extra):
        return run_host(["--local-video=" + self.fx.path("num30.mp4"), "--paint", "--frame-bits=10", "--poll=100",
                         "--run=%g" % run, "--script=" + script, *extra])

    def results(self, t, name):
        return [r for r in t.kind("result") if r["name"] == name]

    def test_wide_picture_is_centred_in_the_rectangle(self):
        t = self.run_clip("0:open", 2)
        paints = [p for p in t.paints() if p["state"] == 3]
        self.assertTrue(paints)
        # 640x360 in 1024x768: 1024x576 at 0, 96; the rows below stay the host's.
        self.assertEqual({p["bottom"] for p in paints}, {96 + 576 - 1})
        self.assertEqual((t.last()["width"], t.last()["height"]), (640, 360))
        t = self.run_clip("0:open", 2, "--rect=100,50,400,600")
        # 400x225 centred in 400x600 at 100, 50: rows 237 to 461.
        self.assertEqual({p["bottom"] for p in t.paints() if p["state"] == 3}, {50 + (600 - 225) // 2 + 225 - 1})

    def test_nothing_is_drawn_beside_the_picture(self):
        # Picture widths that are and are not a multiple of the converter's block of pixels: not a
        # pixel right of the picture may change, nor below it.
        for rect, right, bottom in (("0,0,1024,576", 1023, 575), ("0,0,1000,562", 999, 561), ("8,0,333,187", 340, 186)):
            with self.subTest(rect):
                t = self.run_clip("0:open", 1.5, "--rect=" + rect)
                painted = [p for p in t.paints() if p["state"] == 3]
                self.assertTrue(painted)
                self.assertEqual({(p["right"], p["bottom"]) for p in painted}, {(right, bottom)})

    def test_paint_draws_only_new_pictures_draw_always(self):
        t = self.run_clip("0:open;1:pause 1;1.5:painting 0;1.6:paint-once;1.7:paint-once;1.8:draw-once", 2.2)
        self.assertEqual([r["ok"] for r in self.results(t, "paint-once")], [False, False])
        self.assertEqual([r["ok"] for r in self.results(t, "draw-once")], [True])
        # While paused the shown picture stays.
        frames = {p["frame"] for p in t.paints() if 1.2 < p["t"]}
        self.assertLessEqual(len(frames), 1, frames)

    def test_first_picture_shows_before_playback_starts(self):
        t = self.run_clip("0:open;0.5:pause 1;1:seek 20", 2.5)
        after = [p for p in t.paints() if p["t"] > 1]
        self.assertTrue(after, t.paints()[-3:])
        self.assertEqual(after[0]["frame"], 600)
        self.assertEqual(after[0]["state"], 4)

    def test_empty_and_negative_areas_are_not_the_decoders_target(self):
        for rect in ("0,0,0,0", "0,0,-100,50", "0,0,600,-1"):
            with self.subTest(rect):
                t = self.run_clip("0:open;1:rect %s;2:rect 0,0,1024,768" % rect, 3.5)
                self.assertNotIn(6, t.states(), t.last()["message"])
                self.assertEqual(t.last()["state"], 3)
                bad = t.after_action("rect", 0, "paint")
                self.assertFalse(bad)
                later = [p for p in t.paints() if p["t"] > 2.2]
                self.assertTrue(later)
                self.assertEqual({p["bottom"] for p in later}, {671})
                self.assertTrue(all(abs(p["frame"] / 30 - p["position"]) < 0.1 for p in later))

    def test_redraw_after_a_failed_fit_shows_the_current_picture(self):
        # While paused, a seek's first picture is taken by a paint whose rectangle it cannot fit, so
        # nothing is drawn; the next draw must show that picture, not the pixels of the one before.
        t = self.run_clip("0:open;1:pause 1;1.2:painting 0;1.3:seek 10;1.8:rect 0,0,1,1000;1.8:paint-once;"
                          "1.9:rect 0,0,1024,768;1.9:draw-once;2.0:draw-once", 2.3)
        self.assertEqual([r["ok"] for r in self.results(t, "paint-once")], [False])
        draws = self.results(t, "draw-once")
        self.assertEqual([r["ok"] for r in draws], [True, True])
        self.assertEqual({r["bottom"] for r in draws}, {671})
        self.assertEqual({r["frame"] for r in draws}, {300})
        # The same when the picture before was converted into a surface of the engine's own (the
        # rectangle had changed since it was decoded): that surface must not be shown as it is.
        t = self.run_clip("0:open;1:pause 1;1.2:painting 0;1.3:rect 0,0,800,600;1.3:draw-once;1.4:seek 10;"
                          "1.9:rect 0,0,1,1000;1.9:paint-once;2.0:rect 0,0,800,600;2.0:draw-once;2.1:draw-once", 2.4)
        self.assertEqual([r["ok"] for r in self.results(t, "paint-once")], [False])
        draws = self.results(t, "draw-once")
        self.assertEqual([r["ok"] for r in draws], [True, True, True])
        self.assertEqual({r["bottom"] for r in draws}, {75 + 450 - 1})
        self.assertEqual([r["frame"] for r in draws[1:]], [300, 300])


if __name__ == "__main__":
    unittest.main()
