"""YouTube sources through the player data: links, the visitor identity, the one repeat for
"LOGIN_REQUIRED", refused entries, and the yt-dlp run taking over when the player data fails."""
import gzip
import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netcase  # noqa: E402

netcase.enter(__file__)
import velsandbox  # noqa: E402
import unittest  # noqa: E402

MEDIA = "https://media.vel.test/"


def adaptive(path, mime, **more):
    entry = {"url": MEDIA + path, "mimeType": mime}
    entry.update(more)
    return entry


def ok_reply(video_id, formats=None, adaptive_formats=None, visitor=None):
    reply = {
        "playabilityStatus": {"status": "OK"},
        "videoDetails": {"videoId": video_id, "title": "Song " + video_id, "author": "Artist",
                         "channelId": "UCchannel", "lengthSeconds": "215", "isLiveContent": False},
        "streamingData": {
            "adaptiveFormats": adaptive_formats if adaptive_formats is not None else [
                adaptive("v720-%s.mp4" % video_id, 'video/mp4; codecs="avc1.4d401f"', itag=136, height=720, fps=30),
                adaptive("a-%s.m4a" % video_id, 'audio/mp4; codecs="mp4a.40.2"', itag=140, bitrate=129000,
                         audioSampleRate="44100"),
                adaptive("v-%s.webm" % video_id, 'video/webm; codecs="vp9"', itag=247, height=720),
            ],
            "formats": formats if formats is not None else [
                adaptive("m360-%s.mp4" % video_id, 'video/mp4; codecs="avc1.42001E, mp4a.40.2"', itag=18,
                         height=360)],
        },
    }
    if visitor:
        reply["responseContext"] = {"visitorData": visitor}
    return reply


class Player:
    """The fake player endpoint: replies scripted per video id (a list is used up in order)."""

    def __init__(self):
        self.mu = threading.Lock()
        self.script = {}

    def set(self, video_id, *replies):
        with self.mu:
            self.script[video_id] = list(replies)

    def __call__(self, req):
        body = json.loads(req.body or b"{}")
        vid = body.get("videoId", "")
        with self.mu:
            replies = self.script.get(vid) or [{"playabilityStatus": {"status": "ERROR"}}]
            reply = replies.pop(0) if len(replies) > 1 else replies[0]
        data = reply if isinstance(reply, bytes) else json.dumps(reply).encode()
        headers = [("Content-Type", "application/json")]
        if "gzip" in (req.header("Accept-Encoding") or ""):  # the worker must decode it
            data = gzip.compress(data)
            headers.append(("Content-Encoding", "gzip"))
        return velsandbox.Response(200, headers, data)


class YouTubePlayer(netcase.WorkerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.player = Player()
        cls.origins.route("www.youtube.com", "/youtubei/v1/player", cls.player)
        cls.origins.route_prefix("media.vel.test", "/", velsandbox.serve_bytes(netcase.MP4))
        cls.install_standin(cls.cwd)

    def player_requests(self, video_id=None):
        out = []
        for r in self.origins.requests(host="www.youtube.com", path="/youtubei/v1/player"):
            body = json.loads(r["body"] or b"{}")
            if video_id is None or body.get("videoId") == video_id:
                out.append((r, body))
        return out

    def test_sources_answer_ready_with_the_named_streams(self):
        cases = [("youtube:AAAAAAAAAA1", "AAAAAAAAAA1"),
                 ("https://www.youtube.com/watch?v=AAAAAAAAAA2&list=PL1&t=4", "AAAAAAAAAA2"),
                 ("https://youtu.be/AAAAAAAAAA3/", "AAAAAAAAAA3"),
                 ("https://m.youtube.com/shorts/AAAAAAAAAA4", "AAAAAAAAAA4"),
                 ("https://youtube.com:443/embed/AAAAAAAAAA5", "AAAAAAAAAA5")]
        for source, vid in cases:
            with self.subTest(source):
                self.player.set(vid, ok_reply(vid))
                events = self.prepare(source)
                ready = events[-1]
                self.assertEqual(ready["event"], "ready", events)
                self.assertEqual(ready["source"], "youtube:" + vid)
                self.assertEqual((ready["height"], ready["dash"], ready["duration_ms"]), (720, True, 215000))
                self.assertEqual((ready["video_title"], ready["channel"], ready["channel_id"]),
                                 ("Song " + vid, "Artist", "UCchannel"))
                probed = {r["path"] for r in self.origins.requests(host="media.vel.test")}
                self.assertIn("/v720-%s.mp4" % vid, probed)
                self.assertIn("/a-%s.m4a" % vid, probed)
                diags = [e["message"] for e in events if e["event"] == "diagnostic"]
                self.assertIn("MP4 verified: video_itag=136 protocol=https height=720 split=true", diags)
                self.assertTrue(any(d.startswith("YouTube direct resolve: ") and d.endswith("success=true")
                                    for d in diags), diags)
                (req, body), = self.player_requests(vid)
                h = req["headers"]
                self.assertEqual(h["X-YouTube-Client-Name"], "101")
                self.assertEqual(h["X-YouTube-Client-Version"], "1.02")
                self.assertEqual(h["Origin"], "https://www.youtube.com")
                self.assertEqual(h["Content-Type"], "application/json")
                self.assertEqual(h["Accept-Encoding"], "gzip")
                self.assertEqual(req["target"], "/youtubei/v1/player?prettyPrint=false")
                self.assertEqual(body["context"]["client"]["clientName"], "VISIONOS")

    def test_one_resolution_for_three_forms_of_one_video(self):
        vid = "BBBBBBBBBB1"
        self.player.set(vid, ok_reply(vid))
        for source in ("https://www.youtube.com/watch?v=" + vid, "https://youtu.be/" + vid, "youtube:" + vid):
            self.assertEqual(self.prepare(source)[-1]["event"], "ready")
        self.assertEqual(len(self.player_requests(vid)), 1)

    def test_visitor_id_of_a_reply_is_sent_next_time(self):
        self.player.set("CCCCCCCCCC1", ok_reply("CCCCCCCCCC1", visitor="Cgt2aXNpdG9yLTE%3D"))
        self.player.set("CCCCCCCCCC2", ok_reply("CCCCCCCCCC2"))
        self.prepare("youtube:CCCCCCCCCC1")
        self.prepare("youtube:CCCCCCCCCC2")
        (first, fbody), = self.player_requests("CCCCCCCCCC1")
        (second, sbody), = self.player_requests("CCCCCCCCCC2")
        self.assertNotIn("X-Goog-Visitor-Id", first["headers"])
        self.assertNotIn("visitorData", fbody["context"]["client"])
        self.assertEqual(second["headers"]["X-Goog-Visitor-Id"], "Cgt2aXNpdG9yLTE%3D")
        self.assertEqual(sbody["context"]["client"]["visitorData"], "Cgt2aXNpdG9yLTE%3D")

    def test_a_visitor_id_with_control_bytes_is_never_sent(self):
        self.player.set("DDDDDDDDDD1", ok_reply("DDDDDDDDDD1", visitor="abc\r\nX-Injected: 1"))
        self.player.set("DDDDDDDDDD2", ok_reply("DDDDDDDDDD2"))
        self.prepare("youtube:DDDDDDDDDD1")
        self.prepare("youtube:DDDDDDDDDD2")
        (second, body), = self.player_requests("DDDDDDDDDD2")
        self.assertNotIn("X-Goog-Visitor-Id", second["headers"])
        self.assertNotIn("X-Injected", second["headers"])

    def test_login_required_is_repeated_exactly_once(self):
        login = {"playabilityStatus": {"status": "LOGIN_REQUIRED"}, "responseContext": {"visitorData": "V2"}}
        self.player.set("EEEEEEEEEE1", login, ok_reply("EEEEEEEEEE1"))
        self.assertEqual(self.prepare("youtube:EEEEEEEEEE1")[-1]["event"], "ready")
        reqs = self.player_requests("EEEEEEEEEE1")
        self.assertEqual(len(reqs), 2)
        self.assertEqual(reqs[1][1]["context"]["client"]["visitorData"], "V2")
        # Always LOGIN_REQUIRED with a new id each time: two requests, then the yt-dlp run.
        self.player.set("EEEEEEEEEE2", *[{"playabilityStatus": {"status": "LOGIN_REQUIRED"},
                                          "responseContext": {"visitorData": "W%d" % i}} for i in range(5)])
        self.restart_worker(mode="fail")
        events = self.prepare("youtube:EEEEEEEEEE2")
        self.assertEqual(len(self.player_requests("EEEEEEEEEE2")), 2)
        self.assertError(events, "YouTube compatible stream unavailable; retry another video")
        diags = [e["message"] for e in events if e["event"] == "diagnostic"]
        i = next(i for i, d in enumerate(diags) if d.startswith("YouTube direct resolve: "))
        self.assertTrue(diags[i].endswith("success=false"))
        self.assertEqual(diags[i + 1], "YouTube compatibility extractor: one bounded attempt")

    def test_refused_entries_and_the_extractor_taking_over(self):
        vid = "FFFFFFFFFF1"
        self.player.set(vid, ok_reply(vid, formats=[], adaptive_formats=[
            adaptive("n.mp4?n=abc", 'video/mp4; codecs="avc1.4d401f"', height=720),
            {"mimeType": 'video/mp4; codecs="avc1.4d401f"', "height": 720, "signatureCipher": "s=1"},
        ]))
        dump = {"id": vid, "title": "From yt-dlp", "uploader": "Up", "channel_id": "UCdl", "duration": 10.5,
                "formats": [{"format_id": "18", "url": MEDIA + "dl.mp4", "protocol": "https", "ext": "mp4",
                             "vcodec": "avc1.42001E", "acodec": "mp4a.40.2", "height": 360}]}
        self.restart_worker(mode="dump", dump=dump)
        events = self.prepare("https://www.youtube.com/watch?v=%s&list=PL9" % vid)
        ready = events[-1]
        self.assertEqual(ready["event"], "ready", events)
        self.assertEqual((ready["video_title"], ready["duration_ms"], ready["dash"]), ("From yt-dlp", 10500, False))
        self.assertEqual(self.standin_calls()[-1][-1], "https://www.youtube.com/watch?v=" + vid)
        probed = [r["path"] for r in self.origins.requests(host="media.vel.test")]
        self.assertNotIn("/n.mp4", probed)

    def test_only_malformed_replies_are_refused(self):
        # A member nested 100 deep is well-formed JSON; a reply with a NUL and junk after it is not.
        deep = dict(ok_reply("HHHHHHHHHH1"), frameworkUpdates=json.loads('{"a":' * 100 + "1" + "}" * 100))
        self.player.set("HHHHHHHHHH1", deep)
        self.player.set("HHHHHHHHHH2", json.dumps(ok_reply("HHHHHHHHHH2")).encode() + b"\0{junk")
        for vid, success in (("HHHHHHHHHH1", "true"), ("HHHHHHHHHH2", "false")):
            with self.subTest(vid):
                events = self.prepare("youtube:" + vid)
                diags = [e["message"] for e in events if e["event"] == "diagnostic"]
                self.assertTrue(any(d.startswith("YouTube direct resolve: ") and d.endswith("success=" + success)
                                    for d in diags), diags)

    def test_reply_size_limit(self):
        limit = 5 * 1024 * 1024
        for vid, size, success in (("GGGGGGGGGG1", limit, "true"), ("GGGGGGGGGG2", limit + 1, "false")):
            with self.subTest(size):
                if success == "true" and os.environ.get("VEL_SANITIZER") == "thread":
                    self.skipTest("reading a 5 MiB reply under the thread sanitizer outlasts the 5 s window")
                data = json.dumps(ok_reply(vid)).encode()
                self.player.set(vid, data + b" " * (size - len(data)))
                events = self.prepare("youtube:" + vid)
                diags = [e["message"] for e in events if e["event"] == "diagnostic"]
                self.assertTrue(any(d.startswith("YouTube direct resolve: ") and d.endswith("success=" + success)
                                    for d in diags), diags)


if __name__ == "__main__":
    unittest.main()
