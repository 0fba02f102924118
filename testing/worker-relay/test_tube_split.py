"""The tube hand-over of a split-stream video (YouTube player data with separate picture and sound):
two relays on two ports, both read by ffprobe, the refused output, and "stop" closing both relays and
removing the session directory."""
import glob
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relaycase  # noqa: E402

relaycase.enter(__file__)
import unittest  # noqa: E402
import velsandbox  # noqa: E402

MEDIA = "https://media.vel.test/"


class Player:
    """The video site's player endpoint: one reply for every video id, with separate H.264 and AAC
    streams served from ffmpeg-made clips (by default "v.mp4" and "a.m4a" of the media host, 4 s)."""

    def __init__(self, video_size, audio_size, video="v.mp4", audio="a.m4a", seconds=4):
        self.video_size, self.audio_size = video_size, audio_size
        self.video, self.audio, self.seconds = video, audio, seconds

    def __call__(self, req):
        vid = json.loads(req.body or b"{}").get("videoId", "")
        reply = {
            "playabilityStatus": {"status": "OK"},
            "videoDetails": {"videoId": vid, "title": "Song", "author": "Artist", "channelId": "UCchannel",
                             "lengthSeconds": str(self.seconds), "isLiveContent": False},
            "streamingData": {"adaptiveFormats": [
                {"url": MEDIA + self.video, "mimeType": 'video/mp4; codecs="avc1.4d401f"', "itag": 136,
                 "height": 720, "fps": 25, "contentLength": str(self.video_size)},
                {"url": MEDIA + self.audio, "mimeType": 'audio/mp4; codecs="mp4a.40.2"', "itag": 140,
                 "bitrate": 129000, "audioSampleRate": "44100", "contentLength": str(self.audio_size)},
            ]},
        }
        return velsandbox.Response(200, [("Content-Type", "application/json")], json.dumps(reply).encode())


class TubeSplit(relaycase.WorkerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.video = relaycase.clip("h264_faststart")
        cls.audio = relaycase.clip("aac_mp4")
        cls.origins.route("www.youtube.com", "/youtubei/v1/player", Player(len(cls.video), len(cls.audio)))
        cls.origins.route("media.vel.test", "/v.mp4", velsandbox.serve_bytes(cls.video))
        cls.origins.route("media.vel.test", "/a.m4a", velsandbox.serve_bytes(cls.audio, "audio/mp4"))

    def start(self, output):
        self.request += 1
        self.worker.send(cmd="start", engine="tube", output=output, request=self.request)
        return self.worker.wait_event(("streams", "error"), self.request)

    def tube_dirs(self):
        return glob.glob(os.path.join(self.tmp, "vel-mv-*", "tube-*"))

    def test_two_relays_until_stop(self):
        ready = self.prepare("youtube:CCCCCCCCCC1")[-1]
        self.assertEqual((ready["event"], ready.get("dash")), ("ready", True), ready)
        # An output the engine hand-over does not take changes nothing.
        ev = self.start("hdmi")
        self.assertEqual((ev["event"], ev["message"], ev["code"]),
                         ("error", "Unsupported MV audio output", "stream_unavailable"))
        ev = self.start("headphones")
        self.assertEqual(ev["event"], "streams", ev)
        self.assertEqual((ev["height"], ev["fps"], ev["engine"]), (720, 25, "dune-tube"))
        self.assertEqual((ev["video_size"], ev["audio_size"]), (len(self.video), len(self.audio)))
        self.assertEqual(ev["duration_ms"], ready["duration_ms"])
        self.assertNotIn("muxed_url", ev)
        v, a = ev["video_url"], ev["audio_url"]
        self.assertNotEqual(relaycase.port_of(v), relaycase.port_of(a))
        self.assertEqual(len(self.tube_dirs()), 1)

        probe = relaycase.ffprobe(v)
        self.assertEqual(relaycase.codecs(probe), ["h264"])
        self.assertEqual(probe["streams"][0]["height"], 240)
        self.assertEqual(relaycase.codecs(relaycase.ffprobe(a)), ["aac"])
        # Both stay usable: a second read works as the first did.
        self.assertEqual(relaycase.http(a, headers={"Range": "bytes=0-99"})[::2], (206, self.audio[:100]))
        self.assertEqual(relaycase.http(v, headers={"Range": "bytes=10-19"})[::2], (206, self.video[10:20]))

        # No "playing", "state" or "ended" for such a session.
        quiet = self.worker.quiet_for(0.5)
        self.assertFalse([e for e in quiet if e["event"] in ("playing", "state", "ended")], quiet)

        self.request += 1
        self.worker.send(cmd="stop", request=self.request)
        self.assertEqual(self.worker.wait_event("stopped", self.request)["event"], "stopped")
        self.assertTrue(relaycase.refused(v))
        self.assertTrue(relaycase.refused(a))
        self.assertEqual(self.tube_dirs(), [])

    def test_a_new_start_replaces_the_session(self):
        self.assertEqual(self.prepare("youtube:CCCCCCCCCC2")[-1]["event"], "ready")
        first = self.start("usb")
        self.assertEqual(first["event"], "streams", first)
        # The video was used up: a start without a new "prepare" is refused and ends nothing.
        ev = self.start("speaker")
        self.assertEqual(ev["message"], "Prepare a video first")
        self.assertFalse(relaycase.refused(first["video_url"]))
        self.assertEqual(self.prepare("youtube:CCCCCCCCCC3")[-1]["event"], "ready")
        second = self.start("speaker")
        self.assertEqual(second["event"], "streams", second)
        self.assertTrue(relaycase.refused(first["video_url"]))
        self.assertTrue(relaycase.refused(first["audio_url"]))
        self.assertFalse(relaycase.refused(second["audio_url"]))
        self.assertEqual(len(self.tube_dirs()), 1)
        # "quit" ends the session too; the worker's root goes with it.
        self.worker.close()
        self.assertTrue(relaycase.refused(second["video_url"]))
        self.assertEqual(glob.glob(os.path.join(self.tmp, "vel-mv-*")), [])


if __name__ == "__main__":
    unittest.main()
