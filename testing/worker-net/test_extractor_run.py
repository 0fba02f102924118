"""The bounded yt-dlp run, with the scripted stand-in: its arguments, its time limit and cap, the kill
of its whole process group, and a lookup cancelled while it runs."""
import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netcase  # noqa: E402

netcase.enter(__file__)
import velsandbox  # noqa: E402
import unittest  # noqa: E402

PAGE = "https://page.vel.test/watch/7"
FAILED = "YouTube compatible stream unavailable; retry another video"
DUMP = {"id": "page7", "title": "Page video", "uploader": "Uploader", "channel_id": "", "duration": 3.25,
        "formats": [{"format_id": "hd", "url": "https://media.vel.test/page7.mp4", "protocol": "https",
                     "ext": "mp4", "vcodec": "avc1.64001F", "acodec": "mp4a.40.2", "height": 720, "fps": 25,
                     "asr": 44100, "http_headers": {"Referer": "https://page.vel.test/", "Cookie": "x=1"}}]}
ARGS = ["--ignore-config", "--no-playlist", "--no-progress", "--no-warnings", "--socket-timeout", "3",
        "--retries", "0", "--extractor-retries", "0", "--skip-download", "--dump-single-json"]


def gone(pid, within=1.0):
    return velsandbox.gone_within(pid, within)


class ExtractorRun(netcase.WorkerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.origins.route_prefix("media.vel.test", "/", velsandbox.serve_bytes(netcase.MP4))
        cls.install_standin(cls.cwd)

    def wait_pids(self, timeout=3):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            pids = self.standin_pids()
            if pids:
                return pids
            time.sleep(0.02)
        self.fail("the stand-in never wrote its pids")

    def test_arguments_and_ready(self):
        self.restart_worker(mode="dump", dump=DUMP)
        events = self.prepare(PAGE)
        ready = events[-1]
        self.assertEqual(ready["event"], "ready", events)
        self.assertEqual((ready["source"], ready["video_title"], ready["channel"], ready["height"],
                          ready["duration_ms"]), (PAGE, "Page video", "Uploader", 720, 3250))
        self.assertEqual(self.standin_calls(), [ARGS + [PAGE]])
        probe = self.origins.requests(host="media.vel.test", path="/page7.mp4")[-1]["headers"]
        self.assertEqual(probe["Referer"], "https://page.vel.test/")
        self.assertNotIn("Cookie", probe)
        diags = [e["message"] for e in events if e["event"] == "diagnostic"]
        self.assertEqual(diags[0], "YouTube compatibility extractor: one bounded attempt")

    def test_a_deep_unrelated_member_is_no_reason_to_refuse(self):
        for depth in (70, 100):
            with self.subTest(depth=depth):
                deep = dict(DUMP, automatic_captions=json.loads("[" * depth + "]" * depth))
                self.restart_worker(mode="dump", dump=deep)
                self.assertEqual(self.prepare(PAGE + "?deep%d" % depth)[-1]["event"], "ready")

    def test_script_runtime_is_named_when_present(self):
        qjs_cwd = os.path.join(self.tmp, "with-qjs")
        os.makedirs(os.path.join(qjs_cwd, "bin", "tg5040"), exist_ok=True)
        for name in ("vel-mv-ca.pem",):
            with open(os.path.join(self.cwd, "bin", "tg5040", name), "rb") as src, \
                    open(os.path.join(qjs_cwd, "bin", "tg5040", name), "wb") as dst:
                dst.write(src.read())
        self.install_standin(qjs_cwd)
        qjs = os.path.join(qjs_cwd, "bin", "tg5040", "vel-mv-qjs")
        with open(qjs, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(qjs, 0o755)
        self.restart_worker(mode="dump", dump=DUMP, cwd=qjs_cwd)
        self.assertEqual(self.prepare(PAGE + "?q")[-1]["event"], "ready")
        self.assertEqual(self.standin_calls()[-1],
                         ["--js-runtimes", "quickjs:bin/tg5040/vel-mv-qjs"] + ARGS + [PAGE + "?q"])

    def test_failures(self):
        bad = dict(DUMP, height="720")
        cases = [("fail", DUMP, FAILED),
                 ("dump", b"not json", "Invalid video metadata"),
                 ("dump", bad, "Invalid video metadata"),
                 # One JSON value and only white space: a NUL byte does not end the text.
                 ("dump", json.dumps(DUMP).encode() + b"\0{junk", "Invalid video metadata"),
                 ("dump", dict(DUMP, formats=[dict(DUMP["formats"][0], vcodec="vp09")]),
                  "No compatible H.264 <=60fps / AAC-LC 44.1kHz stream; choose another MV or MP4")]
        for mode, dump, message in cases:
            with self.subTest(message):
                self.restart_worker(mode=mode, dump=dump)
                self.assertError(self.prepare(PAGE + "?" + mode), message)

    def test_output_cap_is_exact(self):
        self.restart_worker(mode="cap", dump=DUMP)
        self.assertEqual(self.prepare(PAGE + "?cap")[-1]["event"], "ready")
        self.restart_worker(mode="cap+1", dump=DUMP)
        self.assertError(self.prepare(PAGE + "?cap1"), FAILED)

    def test_output_held_open_after_exit(self):
        self.restart_worker(mode="hold", dump=DUMP)
        t0 = time.monotonic()
        self.assertError(self.prepare(PAGE + "?hold"), FAILED)
        self.assertGreaterEqual(time.monotonic() - t0, 0.45)
        for pid in self.standin_pids():
            self.assertTrue(gone(pid), pid)

    def test_run_past_its_limit_is_killed_with_its_group(self):
        self.restart_worker(mode="sleep")
        t0 = time.monotonic()
        events = self.prepare(PAGE + "?sleep", timeout=15)
        took = time.monotonic() - t0
        self.assertError(events, FAILED)
        self.assertGreater(took, 5.5)
        self.assertLess(took, 7.5)
        pids = self.standin_pids()
        self.assertEqual(len(pids), 2)
        for pid in pids:
            self.assertTrue(gone(pid), pid)

    def test_cancelled_lookup_kills_the_run_at_once(self):
        self.restart_worker(mode="sleep")
        self.request += 1
        first = self.request
        self.worker.send(cmd="prepare", source=PAGE + "?cancel", quality=720, request=first)
        pids = self.wait_pids()
        self.request += 1
        self.worker.send(cmd="stop", request=self.request)
        for pid in pids:
            self.assertTrue(gone(pid), pid)
        events = [e for e in self.worker.quiet_for(1.0) if e["event"] != "diagnostic"]
        self.assertEqual([e["event"] for e in events], ["stopped"], events)

    def test_every_end_of_the_worker_kills_a_running_run(self):
        for how in ("quit", "eof", "SIGTERM"):
            with self.subTest(how):
                if os.path.exists(self.standin["VEL_FAKE_YTDLP_PIDS"]):
                    os.remove(self.standin["VEL_FAKE_YTDLP_PIDS"])
                self.restart_worker(mode="sleep")
                self.request += 1
                self.worker.send(cmd="prepare", source=PAGE + "?" + how, quality=720, request=self.request)
                pids = self.wait_pids()
                if how == "quit":
                    self.worker.send(cmd="quit")
                elif how == "eof":
                    self.worker.close_input()
                else:
                    self.worker.signal(signal.SIGTERM)
                self.assertEqual(self.worker.wait(5), 0)
                for pid in pids:
                    self.assertTrue(gone(pid), pid)


if __name__ == "__main__":
    unittest.main()
