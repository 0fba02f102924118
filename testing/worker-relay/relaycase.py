"""Shared set-up for the relay, tube and feed tests: the worker-net fixture (sandbox, fake origins, a
worker per test), the ffmpeg-made clips of the bridge's tests, and small HTTP and ffprobe steps.

Import it first in a test module and call `enter(__file__)` before anything else runs."""

import http.client as httpclient
import json
import os
import socket
import subprocess
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "worker-net"))
sys.path.insert(0, os.path.join(HERE, "..", "remux"))
import netcase  # noqa: E402
import media_fixtures  # noqa: E402
import built  # noqa: E402,F401  (on netcase's path; the tests find the built files through it)

enter = netcase.enter
WorkerCase = netcase.WorkerCase


def clip(name):
    with open(media_fixtures.path(name), "rb") as f:
        return f.read()


def http(url, method="GET", headers=None, body=None, timeout=10):
    """(status, headers as a dict, body) of one request on its own connection."""
    u = urllib.parse.urlsplit(url)
    conn = httpclient.HTTPConnection(u.hostname, u.port, timeout=timeout)
    try:
        conn.request(method, u.path + ("?" + u.query if u.query else ""), body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, dict(resp.getheaders()), data
    finally:
        conn.close()


def port_of(url):
    return urllib.parse.urlsplit(url).port


def refused(url):
    """True when nothing listens at the URL's port any more."""
    try:
        socket.create_connection(("127.0.0.1", port_of(url)), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


def ffprobe(url, timeout=60):
    """ffprobe's JSON view (streams and format) of a URL."""
    out = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_streams", "-show_format", url],
                         capture_output=True, text=True, timeout=timeout)
    if out.returncode != 0:
        raise AssertionError("ffprobe %s failed: %s" % (url, out.stderr))
    return json.loads(out.stdout)


def codecs(probe):
    return sorted(s["codec_name"] for s in probe["streams"])
