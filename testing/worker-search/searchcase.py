"""Shared set-up for the worker's search tests: a fake video site (API search, results page, player
data, music catalog) scripted per query, on top of the worker-net fixture (sandbox, origins, worker).
"""
import gzip
import json
import os
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "worker-net"))
import netcase  # noqa: E402

MEDIA = "https://media.vel.test/"
CHANNEL = "UCartistartistartist0001"


def enter(script):
    netcase.enter(script)


def renderer(vid, title, length="3:20", channel="Artist A", channel_id=CHANNEL, badge=None):
    """One "videoRenderer" object shaped like the site's."""
    r = {"videoId": vid, "title": {"runs": [{"text": title}]},
         "ownerText": {"runs": [{"text": channel, "navigationEndpoint": {"browseEndpoint": {"browseId": channel_id}}}]}}
    if length:
        r["lengthText"] = {"simpleText": length}
    if badge:
        r["ownerBadges"] = [{"metadataBadgeRenderer": {"style": badge}}]
    return {"videoRenderer": r}


def api_reply(items, visitor=None):
    doc = {"contents": {"twoColumnSearchResultsRenderer": {"primaryContents": {"sectionListRenderer": {
        "contents": [{"itemSectionRenderer": {"contents": items}}]}}}}}
    if visitor:
        doc["responseContext"] = {"visitorData": visitor}
    return doc


def results_page(items):
    return ("<html><script>var ytInitialData = %s;</script></html>" % json.dumps(api_reply(items))).encode()


def catalog_item(vid, title, channel="Artist A", channel_id=CHANNEL, length="3:20", kind="MUSIC_VIDEO_TYPE_OMV"):
    title_run = {"text": title, "navigationEndpoint": {"watchEndpoint": {
        "videoId": vid, "watchEndpointMusicSupportedConfigs": {"watchEndpointMusicConfig": {"musicVideoType": kind}}}}}
    artist_run = {"text": channel, "navigationEndpoint": {"browseEndpoint": {
        "browseId": channel_id,
        "browseEndpointContextSupportedConfigs": {"browseEndpointContextMusicConfig": {
            "pageType": "MUSIC_PAGE_TYPE_ARTIST"}}}}}
    col = lambda runs: {"musicResponsiveListItemFlexColumnRenderer": {"text": {"runs": runs}}}  # noqa: E731
    return {"musicResponsiveListItemRenderer": {"flexColumns": [
        col([title_run]), col([{"text": "Video"}, {"text": " • "}, artist_run, {"text": " • "}, {"text": length}])]}}


def catalog_reply(items):
    return {"contents": {"tabbedSearchResultsRenderer": {"tabs": [{"content": {"sectionListRenderer": {
        "contents": [{"musicShelfRenderer": {"contents": items}}]}}}]}}}


def player_reply(vid, title, author="Artist A", channel_id=CHANNEL, seconds="200", live=False):
    return {
        "playabilityStatus": {"status": "OK"},
        "videoDetails": {"videoId": vid, "title": title, "author": author, "channelId": channel_id,
                         "lengthSeconds": seconds, "isLiveContent": live},
        "streamingData": {"adaptiveFormats": [], "formats": [
            {"url": MEDIA + "m-%s.mp4" % vid, "mimeType": 'video/mp4; codecs="avc1.42001E, mp4a.40.2"',
             "itag": 18, "height": 360, "fps": 30, "audioSampleRate": "44100"}]},
    }


class Script:
    """Replies per key (a search text, a video id); a reply is a dict (JSON), bytes, a Response, or
    a callable taking the request. A missing key gets `default`."""

    def __init__(self, default):
        self.mu = threading.Lock()
        self.replies = {}
        self.default = default

    def set(self, key, reply):
        with self.mu:
            self.replies[key] = reply

    def clear(self):
        with self.mu:
            self.replies.clear()

    def answer(self, key, req):
        with self.mu:
            reply = self.replies.get(key, self.default)
        if callable(reply):
            return reply(req)
        if isinstance(reply, netcase.velsandbox.Response):
            return reply
        data = reply if isinstance(reply, bytes) else json.dumps(reply).encode()
        headers = [("Content-Type", "application/json" if not isinstance(reply, bytes) else "text/html")]
        if "gzip" in (req.header("Accept-Encoding") or ""):
            data = gzip.compress(data)
            headers.append(("Content-Encoding", "gzip"))
        return netcase.velsandbox.Response(200, headers, data)


class SearchCase(netcase.WorkerCase):
    """The fake site: API search, results page and player on www.youtube.com, the catalog on
    music.youtube.com, streams on media.vel.test."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.api = Script(netcase.velsandbox.Response(500, [], b"down"))
        cls.page = Script(netcase.velsandbox.Response(500, [], b"down"))
        cls.catalog = Script(netcase.velsandbox.Response(500, [], b"down"))
        cls.player = Script({"playabilityStatus": {"status": "ERROR"}})
        o = cls.origins
        o.route("www.youtube.com", "/youtubei/v1/search",
                lambda req: cls.api.answer(json.loads(req.body or b"{}").get("query"), req))
        o.route("www.youtube.com", "/results",
                lambda req: cls.page.answer((req.query.get("search_query") or [""])[0], req))
        o.route("music.youtube.com", "/youtubei/v1/search",
                lambda req: cls.catalog.answer(json.loads(req.body or b"{}").get("query"), req))
        o.route("www.youtube.com", "/youtubei/v1/player",
                lambda req: cls.player.answer(json.loads(req.body or b"{}").get("videoId"), req))
        o.route_prefix("media.vel.test", "/", netcase.velsandbox.serve_bytes(netcase.MP4))

    def setUp(self):
        for s in (self.api, self.page, self.catalog, self.player):
            s.clear()
        self.since = time.monotonic()  # the origins' log is per class: each test reads its own part
        super().setUp()

    def reqs(self, **match):
        return [r for r in self.origins.requests(**match) if r["time"] >= self.since]

    def api_queries(self):
        return [json.loads(r["body"])["query"]
                for r in self.reqs(host="www.youtube.com", path="/youtubei/v1/search")]

    def page_queries(self):
        out = []
        for r in self.reqs(host="www.youtube.com", path="/results"):
            q = urllib.parse.parse_qs(urllib.parse.urlsplit(r["target"]).query, keep_blank_values=True)
            out.append(q["search_query"][0])
        return out

    def catalog_queries(self):
        return [json.loads(r["body"])["query"]
                for r in self.reqs(host="music.youtube.com", path="/youtubei/v1/search")]

    def player_ids(self):
        return [json.loads(r["body"])["videoId"]
                for r in self.reqs(host="www.youtube.com", path="/youtubei/v1/player")]

    def search(self, timeout=20, **fields):
        self.request += 1
        self.worker.send(cmd="search", request=self.request, **fields)
        return self.worker.answer(self.request, timeout, ("results", "error"))

    def prepare_auto(self, timeout=25, **fields):
        self.request += 1
        self.worker.send(cmd="prepare", source="auto", request=self.request, **fields)
        return self.worker.answer(self.request, timeout, ("ready", "error"))
