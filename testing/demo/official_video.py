#!/usr/bin/python3
"""Demo step: a song comes in without a link. The worker searches the video site, keeps only the
official video, confirms it by its channel, and plays it on the stock-player path (the stand-in
player with the real shim preloaded): "playing", "state" lines, a volume change and a seek that the
shim applies to the player, and the end of the video.

Usage (as root): official_video.py BUILD_DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_lib as d  # noqa: E402

VOLUME, NEW_VOLUME = 60, 30
SEEK_MS = (d.SECONDS - 2) * 1000


def step(build):
    d.with_site(build, lambda site: play(build, site))


def play(build, site):
    w = d.DemoWorker(site, VEL_STANDIN_DURATION_MS=d.SECONDS * 1000, VEL_STANDIN_EXIT_AT_END=1,
                     VEL_STANDIN_VIDEO="640x360")
    ready = w.prepare_song(quality=360)
    if ready["dash"]:
        raise d.StepFailed("expected the single 360p file, got separate streams")

    r = w.send("start", output="speaker", volume=VOLUME, x=0, y=0, w=1024, h=768)
    playing = w.answer(r, ("playing",), 20)
    w.until(lambda e: e["event"] == "state" and e["position_ms"] >= playing["position_ms"] + 1000, 10,
            "a second of playback")

    volume_calls = len([c for c in w.player_lines if c.startswith("TPlayerSetVolume")])
    w.send("volume", volume=NEW_VOLUME)
    w.wait_player("TPlayerSetVolume", volume_calls + 1, 10, "volume change in the player")

    w.send("seek", position_ms=SEEK_MS)
    w.wait_player("TPlayerSeekTo", 1, 10, "seek in the player")
    w.until(lambda e: e["event"] == "state" and e["position_ms"] >= SEEK_MS, 10, "a position past the seek")
    w.answer(r, ("ended",), 20)
    states = len([e for e in w.events if e["event"] == "state"])
    w.quit()
    d.summary("found %s (official_match %s), 1 of %d results; stock player: %d states, volume %d->%d, "
              "seek %.1f s, ended" % (ready["source"], str(ready["official_match"]).lower(), len(site.results),
                                      states, VOLUME, NEW_VOLUME, SEEK_MS / 1000))

if __name__ == "__main__":
    d.run_step(__file__, step)
