#!/usr/bin/env python3
"""A source whose connection is lost for good (its retries spent) while its partner still delivers."""
import os
import unittest

from tubetest import RangeServer, TubeCase, run_host


class SourceLostTest(TubeCase):
    fixtures = ("big_video.mp4", "num30_video.mp4", "num30_audio.m4a", "num_video.mp4", "num_audio.m4a")

    def test_video_source_lost_for_good_is_an_error_unless_at_its_end(self):
        # name, video, audio, script, the video server's faults, the state the session ends in. The
        # first request of the video is answered (the last case's reply stops 2000 bytes short of the
        # end), every later one fails; the sound, longer than the picture in the first case, goes on as
        # long as it can.
        size = os.path.getsize(self.fx.path("num_video.mp4"))
        lost = (6, "Mất kết nối luồng video")
        cases = [
            ("during playback", "big_video.mp4", "num30_audio.m4a", "0:open", {}, lost),
            ("after a seek", "num30_video.mp4", "num30_audio.m4a", "0:open;3:seek 25", {}, lost),
            ("in the last frames", "num_video.mp4", "num_audio.m4a", "0:open", {"cut": {"/num_video.mp4": size - 2000}},
             (5, "")),
        ]
        for name, video, audio, script, faults, end in cases:
            with self.subTest(name):
                srv = RangeServer(self.fx.dir)
                try:
                    srv.set_faults({"fail_after": {"/" + video: 1}, **faults})
                    t = run_host(["--video-url=" + srv.url(video), "--audio-url=" + srv.url(audio),
                                  "--script=" + script, "--run=30", "--until-state=%d" % end[0]])
                finally:
                    srv.close()
                self.assertEqual((t.last()["state"], t.last()["message"]), end, t.logs())
                self.assertNotIn(5 if end[0] == 6 else 6, t.states(), t.logs())


if __name__ == "__main__":
    unittest.main()
