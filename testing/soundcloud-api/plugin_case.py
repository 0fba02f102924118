"""Shared set-up of the tests that run the real yt-dlp with the extractor plug-in against the stand-in
SoundCloud (sc_api.py) inside the sandbox, directly and through the built soundcloud-service.

yt-dlp runs through its own launcher (/usr/bin/yt-dlp), which names Debian's python3: the python3
first on PATH may be an install without yt_dlp. yt-dlp trusts only the system CA bundle (Debian's
certifi returns that file), so the sandbox's test CA is added to it by a bind mount.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "testing", "sandbox"))
sys.path.insert(0, os.path.join(ROOT, "testing", "soundcloud"))
sys.path.insert(0, os.path.join(ROOT, "testing", "harness"))
import built  # noqa: E402
import velsandbox  # noqa: E402
import sc_api  # noqa: E402
from sc_host import PLUGIN_FILE, extractor_url  # noqa: E402,F401  (the tests import it from here)

YTDLP = "/usr/bin/yt-dlp"
PLUGIN_SOURCE = os.path.join(ROOT, "soundcloud", "plugin", "vel_soundcloud.py")


def plugin_tree(scratch):
    """The plug-in directory the build laid out ("res/soundcloud"), else one made from the source."""
    try:
        return built.path("res/soundcloud")
    except built.NotBuilt:
        pass
    tree = os.path.join(scratch, "plugins")
    os.makedirs(os.path.join(tree, os.path.dirname(PLUGIN_FILE)))
    shutil.copy(PLUGIN_SOURCE, os.path.join(tree, PLUGIN_FILE))
    return tree


def query_arguments(plugin_dir, cache_dir, url, socket_timeout="12"):
    """The service's argument list for a catalog query or a track resolution."""
    return ["--ignore-config", "--no-plugin-dirs", "--plugin-dirs", plugin_dir, "--cache-dir", cache_dir,
            "--no-warnings", "--no-progress", "--socket-timeout", socket_timeout, "--retries", "1",
            "--extractor-retries", "1", "--extractor-args", "soundcloud:formats=hls_aac,hls_mp3",
            "--skip-download", "--flat-playlist", "--dump-single-json", "--", url]


class Run:
    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr.decode("utf-8", "replace")

    @property
    def value(self):
        return json.loads(self.stdout)


def standard_catalog(site):
    """The catalog most tests use; returns it as a dict of the objects by role."""
    c = {}
    c["tester"] = tester = site.add_user(7, "Vel Tester", "vel-tester")
    c["owl"] = owl = site.add_user(8, "Night Owl", "night-owl")
    c["blue"] = site.add_track(101, "Blue Morning", tester, duration_ms=215300, artist="The Blue Band")
    c["blue2"] = site.add_track(102, "Blue Evening", tester, duration_ms=4000, artwork=False)
    c["lanterns"] = [site.add_track(n, "Lantern Song %d" % (n - 1000), owl, duration_ms=4000 + n)
                     for n in range(1001, 1046)]
    c["blocked"] = site.add_track(201, "Blocked Tune", tester, policy="BLOCK")
    c["preview"] = site.add_track(202, "Preview Tune", tester, preview=True)
    c["encrypted"] = site.add_track(203, "Locked Tune", tester, formats=(), encrypted=True)
    c["mp3only"] = site.add_track(204, "Plain Tune", tester, duration_ms=4000, formats=("mp3",))
    c["mixed"] = site.add_track(205, "Mixed Tune", tester, duration_ms=4000, encrypted=True)
    c["set"] = site.add_playlist(301, "Blue Set", tester, [101, 102, 204])
    # A long set in an order of its own, with a track the API no longer gives out in the middle.
    long_numbers = [1001 + (i * 7) % 45 for i in range(45)] * 3
    long_numbers[60] = 999999
    c["long_numbers"] = long_numbers
    c["long"] = site.add_playlist(302, "Lantern Collection", owl, long_numbers)
    return c


class World:
    """The sandbox world of one test class: CA (trusted by yt-dlp), origins, the stand-in site with
    the standard catalog and its media, the plug-in tree and a scratch directory."""

    def __init__(self, media_seconds=4):
        self.tmp = tempfile.mkdtemp(prefix="vel-sc-api-")
        self.ca = velsandbox.TestCA(self.tmp)
        self.ca.install_system_bundle()
        self.origins = velsandbox.Origins(self.ca)
        self.media = sc_api.Media(self.tmp, seconds=media_seconds)
        self.site = sc_api.SoundCloud(self.origins, self.media)
        self.catalog = standard_catalog(self.site)
        self.plugins = plugin_tree(self.tmp)
        self._n = 0

    def close(self):
        self.origins.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def new_dir(self, name):
        self._n += 1
        path = os.path.join(self.tmp, "%s-%d" % (name, self._n))
        os.makedirs(path)
        return path

    def device_dir(self):
        """A working directory for the service laid out as on the device: Debian's yt-dlp as
        "bin/tg5040/yt-dlp" and the plug-in tree as "res/soundcloud"."""
        home = self.new_dir("device")
        os.makedirs(os.path.join(home, "bin", "tg5040"))
        os.symlink(YTDLP, os.path.join(home, "bin", "tg5040", "yt-dlp"))
        shutil.copytree(self.plugins, os.path.join(home, "res", "soundcloud"))
        return home

    def ytdlp(self, url, cache_dir=None, socket_timeout="12", timeout=120):
        """One yt-dlp run with the service's arguments; a fresh cache unless one is given."""
        cache_dir = cache_dir or self.new_dir("cache")
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        run = subprocess.run([YTDLP] + query_arguments(self.plugins, cache_dir, url, socket_timeout),
                             stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=timeout)
        return Run(run.returncode, run.stdout, run.stderr)


def expected_entry(track, playlist=False):
    """What the plug-in must print for a track or playlist object of the stand-in."""
    user = track["user"]
    cover = track["artwork_url"] or user["avatar_url"]
    entry = {"id": str(track["id"]), "vel_playlist": playlist, "title": track["title"],
             "uploader": user["username"], "duration": track["duration"] / 1000,
             "vel_cover": cover.replace("-large.jpg", "-t500x500.jpg"), "vel_permalink": track["permalink_url"]}
    artist = (track.get("publisher_metadata") or {}).get("artist")
    if artist and not playlist:
        entry["artist"] = artist
    return entry


def read_entries(value):
    """The keys the service reads from each entry."""
    keys = ("id", "vel_playlist", "title", "uploader", "artist", "duration", "vel_cover", "vel_permalink")
    return [{k: e[k] for k in keys if k in e} for e in value["entries"]]
