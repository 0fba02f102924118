"""Helpers for the catalog tests: a scratch directory whose stand-in yt-dlp answers by extractor URL."""
import json
import os
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "soundcloud"))
import sc_host  # noqa: E402,F401
from sc_host import Scratch, Service, compact, extractor_url, key_order_ok  # noqa: E402,F401

CATALOG_YTDLP = os.path.join(HERE, "catalog_ytdlp.py")


class CatalogScratch(Scratch):
    """A Scratch with a URL-to-answer map for the stand-in and one run log for every answer."""

    def __init__(self):
        super().__init__()
        self.log = self.file("runs.log")
        self.answers = {}
        self.map_path = self.file("answers.json")
        self._write_map()

    def answer(self, url, **script):
        """Scripts the answer for one extractor URL ("*" for any other)."""
        script.setdefault("log", self.log)
        self._n += 1
        path = self.file("answer-%d.json" % self._n)
        with open(path, "w") as f:
            json.dump(script, f)
        self.answers[url] = path
        self._write_map()

    def answer_entries(self, url, entries, **result):
        result["entries"] = entries
        self.answer(url, stdout=json.dumps(result))

    def _write_map(self):
        with open(self.map_path, "w") as f:
            json.dump(self.answers, f)

    def env(self, **extra):
        env = {"VEL_SOUNDCLOUD_YTDLP": CATALOG_YTDLP, "VEL_CATALOG_YTDLP_MAP": self.map_path,
               "VEL_SOUNDCLOUD_PLUGINS": self.file("plugins"),
               "VEL_SOUNDCLOUD_CREDENTIALS": self.file("creds.json")}
        env.update(extra)
        return env

    def runs(self):
        return self.log_records(self.log)


class OutputFileCase(unittest.TestCase):
    """Tests of a command that writes one file for the host, against fake origins made by the subclass's
    setUpClass (cls.tmp, cls.ca, cls.origins). Each test starts with the file holding b"previous"."""

    TARGET = "output"

    def base_env(self):
        """The service's environment; a value of None leaves the variable unset."""
        return {}

    @classmethod
    def tearDownClass(cls):
        cls.origins.close()
        cls.tmp.cleanup()

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.tmp.name)
        self.target = os.path.join(self.dir, self.TARGET)
        with open(self.target, "wb") as f:
            f.write(b"previous")

    def service(self, **env):
        full = self.base_env()
        full.update(env)
        svc = Service(env={k: v for k, v in full.items() if v is not None})
        self.addCleanup(svc.close)
        svc.read_line()
        return svc

    def content(self):
        with open(self.target, "rb") as f:
            return f.read()

    def check_temporary_file_made_anew(self, name, variable, save, expected):
        """Plants links to a file of the user's at the temporary names a target `name` ("now.jpg") could
        use: its whole name plus ".writing", and its stem plus ".writing", which a sibling with another
        extension would share. `save(service)` makes the service write `expected` there through the
        service variable `variable`: the target gets it, the links lead nowhere, and only the whole
        name's link is replaced."""
        victim = os.path.join(self.dir, "victim")
        with open(victim, "wb") as f:
            f.write(b"untouched")
        stem = os.path.splitext(name)[0]
        for planted in (name + ".writing", stem + ".writing"):
            os.symlink(victim, os.path.join(self.dir, planted))
        target = os.path.join(self.dir, name)
        save(self.service(**{variable: target}))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), expected)
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"untouched")
        self.assertFalse(os.path.lexists(os.path.join(self.dir, name + ".writing")))
        self.assertTrue(os.path.islink(os.path.join(self.dir, stem + ".writing")))


def burst_lines(count):
    """`count` lines alternating "lyrics" and "cover" commands whose downloads stall (the test routes
    "https://i1.sndcdn.com/slow-*" and the lyrics search to stalling origins)."""
    lines = []
    for n in range(count):
        if n % 2:
            lines.append({"cmd": "cover", "url": "https://i1.sndcdn.com/slow-%d.jpg" % n, "stream_id": n})
        else:
            lines.append({"cmd": "lyrics", "title": "stall", "artist": "a%d" % n, "duration_ms": 1000,
                          "stream_id": n})
    return "".join(json.dumps(c, separators=(",", ":")) + "\n" for c in lines).encode()


def source_link_latency(svc, count):
    """Sends `count` stalling commands and a "source_link" behind them; the seconds from the moment the
    last line was written to its answer."""
    data = burst_lines(count) + b'{"cmd":"source_link","url":"https://soundcloud.com/a/b","stream_id":"link"}\n'
    written = {}

    def writer():
        svc.send(data)
        written["at"] = time.monotonic()

    t = threading.Thread(target=writer)
    t.start()
    line = svc.read_line(120)
    answered = time.monotonic()
    t.join()
    event = json.loads(line) if line else None
    return event, answered - written.get("at", answered)
