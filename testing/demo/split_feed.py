#!/usr/bin/python3
"""Demo step: the song's official video at 480p comes as separate picture and sound streams. On the
stock-player path the worker serves them as one MPEG transport stream at "/mv.ts", joined by the
stream-copy bridge; the stand-in player reads that feed whole (ffprobe shows what it got). A seek
starts the session again at the target with a new feed.

Usage (as root): split_feed.py BUILD_DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_lib as d  # noqa: E402

SEEK_MS = (d.SECONDS - 3) * 1000


def step(build):
    d.with_site(build, lambda site: play(build, site))


def play(build, site):
    copy = os.path.join(site.tmp, "feed-copy.ts")
    w = d.DemoWorker(site, VEL_STANDIN_DURATION_MS=d.SECONDS * 1000, VEL_STANDIN_EXIT_AT_END=1,
                     VEL_STANDIN_VIDEO="848x480", VEL_STANDIN_READ_MEDIA=1, VEL_STANDIN_MEDIA_COPY=copy)
    ready = w.prepare_song(quality=720)
    if not ready["dash"]:
        raise d.StepFailed("expected separate picture and sound streams, got one file")

    r = w.send("start", output="speaker", volume=50, x=0, y=0, w=1024, h=768)
    w.answer(r, ("playing",), 20)
    feeds = [feed(w, copy, 1)]
    w.until(lambda e: e["event"] == "state" and e["position_ms"] >= 1000, 10, "a second of playback")

    s = w.send("seek", position_ms=SEEK_MS)
    playing = w.answer(s, ("playing",), 20)
    if playing["position_ms"] < SEEK_MS:
        raise d.StepFailed("the restarted session began at %d ms, before the seek's target" % playing["position_ms"])
    feeds.append(feed(w, copy, 2))
    w.until(lambda e: e["event"] == "state" and e["position_ms"] >= SEEK_MS + 1000, 10, "a second after the seek")
    # The stand-in player does not learn the feed's length from the stream, so it would play on past
    # the video's end: stop here instead.
    w.answer(w.send("stop"), ("stopped",), 10)
    w.quit()
    d.summary("480p apart -> /mv.ts for the stock player: %s, %.1f s; seek %.1f s -> new feed, %.1f s; stopped"
              % (feeds[0][0], feeds[0][1], SEEK_MS / 1000, feeds[1][1]))


def feed(w, copy, count):
    """Waits until the stand-in player has read the feed of its `count`th session; shows what it read."""
    line = w.wait_player("demo media", count, 30, "the player's read of the feed")[-1]
    what, seconds = d.probe(copy)
    d.show("   the player read %s bytes through /mv.ts: %s, %.1f s" % (line.split("bytes=")[-1], what, seconds))
    return what, seconds


if __name__ == "__main__":
    d.run_step(__file__, step)
