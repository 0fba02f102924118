#!/usr/bin/python3
"""Demo step: the song's official video is handed to the software engine. The worker opens two
loopback relays for the separate picture and sound streams and answers "streams"; the tube host
harness copies those facts into the engine's open record the way the host does, and plays the video
headless (SDL's dummy audio driver, pictures painted into an off-screen 1024x768 surface) with a seek.
Pictures the engine painted at known positions become a contact sheet (PNG), whose path is printed.

Usage (as root): engine.py BUILD_DIR
"""
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_lib as d  # noqa: E402

SEEK_S = d.SECONDS - 5.0
# Host actions; "@T" counts from the engine's first "playing" status. Pictures are saved before and
# after the seek.
SNAPS_BEFORE = (0.5, 1.5, 2.5)
SEEK_AT = 2.7
SNAPS_AFTER = (3.7, 4.7, 5.7)
STATES = {0: "closed", 1: "opening", 2: "buffering", 3: "playing", 4: "paused", 5: "ended", 6: "error"}


def step(build):
    d.with_site(build, lambda site: play(build, site))


def play(build, site):
    host = d.binary("tube-host")
    engine = d.binary("libtube-engine.so")
    w = d.DemoWorker(site)
    w.prepare_song(quality=720)
    r = w.send("start", engine="tube", output="headphones")
    streams = w.answer(r, ("streams",), 20)

    sheet = os.path.join(build, "demo", "engine-contact-sheet.png")
    if os.path.exists(sheet):
        os.unlink(sheet)  # a sheet left from an earlier run must not pass for this one's
    snaps_dir = os.path.join(site.tmp, "snaps")
    os.makedirs(snaps_dir)
    snap = ["@%g:snap %s" % (at, os.path.join(snaps_dir, "%d.bmp" % i))
            for i, at in enumerate(SNAPS_BEFORE + SNAPS_AFTER)]
    script = ["0:open"] + snap[:len(SNAPS_BEFORE)] + ["@%g:seek %g" % (SEEK_AT, SEEK_S)] + snap[len(SNAPS_BEFORE):]
    argv = [host, "--engine=" + engine, "--paint", "--poll=250", "--run=60", "--until-state=5",
            "--height=%d" % streams["height"], "--fps=%s" % streams["fps"],
            "--duration-hint=%g" % (streams["duration_ms"] / 1000.0),
            "--video-size=%d" % streams["video_size"], "--audio-size=%d" % streams["audio_size"],
            "--script=" + ";".join(script)]
    if "video_url" in streams:
        argv += ["--video-url=" + streams["video_url"], "--audio-url=" + streams["audio_url"]]
    elif "muxed_url" in streams:
        argv.append("--single-url=" + streams["muxed_url"])
    else:
        argv.append("--local-video=" + streams["local_video"])
    d.show("host: copies the streams into the engine's open record and runs it headless (tube-host)")
    result = run_host(argv)

    snaps = result["snaps"]
    if result["last_state"] != 5:
        raise d.StepFailed("the engine did not play to the end (last state %s%s)"
                           % (STATES.get(result["last_state"], "?"),
                              ", " + result["message"] if result["message"] else ""))
    if len(snaps) != len(SNAPS_BEFORE + SNAPS_AFTER) or not all(s["ok"] for s in snaps):
        raise d.StepFailed("the host could not save every painted picture")
    after = snaps[len(SNAPS_BEFORE):]
    if min(s["position"] for s in after) < SEEK_S:
        raise d.StepFailed("pictures after the seek come from before its target")
    contact_sheet(snaps, sheet)
    d.show("contact sheet: %d pictures the engine painted, each showing the video's own time stamp" % len(snaps))
    d.show("contact sheet: %s" % d.shown_path(sheet))

    w.answer(w.send("stop"), ("stopped",), 10)
    w.quit()
    d.summary("relays -> engine: %s, %d pictures painted, seek %.1f s, ended; sheet %s"
              % (result["codecs"], result["painted"], SEEK_S, d.shown_path(sheet)))


def run_host(argv):
    """Runs the host harness and prints its trace: engine log lines, host actions, status changes (and
    the status once a second), saved pictures."""
    env = dict(os.environ, SDL_AUDIODRIVER="dummy")
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, env=env, text=True)
    out = {"snaps": [], "painted": 0, "last_state": -1, "message": "", "codecs": "-"}
    last_shown = (-1, -10.0)
    for line in proc.stdout:
        try:
            e = json.loads(line)
        except ValueError:
            continue
        k = e.get("k")
        if k == "paint":
            out["painted"] += 1
        elif k == "log":
            d.show("   engine: " + e["line"])
        elif k == "action" and e["name"] != "snap":
            d.show(("host -> engine: %s %s" % (e["name"], e["arg"])).rstrip())
        elif k == "snap":
            out["snaps"].append(e)
            d.show("host: saved the picture painted at engine position %.2f s (%s)"
                   % (e["position"], "ok" if e["ok"] else "FAILED"))
        elif k == "status":
            state = e["state"]
            out["last_state"], out["message"] = state, e["message"]
            if e["video_codec"]:
                out["codecs"] = "%s %dx%d + %s" % (e["video_codec"], e["width"], e["height"], e["audio_desc"] or "-")
            if state != last_shown[0] or e["t"] - last_shown[1] >= 1.0:
                last_shown = (state, e["t"])
                d.show("   engine status: %-9s %5.2f / %4.1f s  ahead %5.2f s  %s  decoded %d dropped %d  A/V %+d ms"
                       "  painted %d%s" % (STATES.get(state, "?"), e["position"], e["duration"], e["buffered"],
                                           out["codecs"], e["decoded"], e["dropped"], e["av_diff_ms"],
                                           out["painted"], ("  message: " + e["message"]) if e["message"] else ""))
        elif k == "done":
            d.show("host: engine closed; peak memory %.1f MiB" % (e["peak_rss_kib"] / 1024.0))
    if proc.wait() != 0:
        raise d.StepFailed("tube-host ended with status %d" % proc.returncode)
    return out


def contact_sheet(snaps, path):
    """Tiles the saved pictures three to a row into one PNG, each labelled with its engine position
    when a font is at hand."""
    tile_w, tile_h, label_h = 384, 288, 28
    cols = min(3, len(snaps))
    font = _font()
    inputs, chains, names = [], [], []
    for i, s in enumerate(snaps):
        inputs += ["-i", s["path"]]
        # The surface's empty area is transparent black: drop the alpha channel so it shows black.
        chain = "[%d:v]format=rgb24,scale=%d:%d,pad=%d:%d:0:0:black" % (i, tile_w, tile_h, tile_w, tile_h + label_h)
        if font:
            label = "%d. engine at %.2f s%s" % (i + 1, s["position"], " - after the seek" if i >= len(SNAPS_BEFORE) else "")
            chain += (",drawtext=fontfile=%s:text='%s':fontsize=16:fontcolor=white:x=8:y=%d"
                      % (font, label.replace(":", "\\:"), tile_h + 6))
        chains.append(chain + "[t%d]" % i)
        names.append("[t%d]" % i)
    if len(snaps) > 1:
        layout = "|".join("%d_%d" % ((i % cols) * tile_w, (i // cols) * (tile_h + label_h)) for i in range(len(snaps)))
        chains.append("%sxstack=inputs=%d:layout=%s:fill=black[out]" % ("".join(names), len(snaps), layout))
    else:
        chains.append("[t0]null[out]")
    tmp = path + ".part.png"
    os.makedirs(os.path.dirname(path), exist_ok=True)
    run = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + inputs +
                         ["-filter_complex", ";".join(chains), "-map", "[out]", "-frames:v", "1", tmp],
                         capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        raise d.StepFailed("ffmpeg could not make the contact sheet: %s" % run.stderr.strip()[:200])
    os.replace(tmp, path)


def _font():
    """A monospace font file for the labels, or None."""
    if not shutil.which("fc-match"):
        return None
    run = subprocess.run(["fc-match", "-f", "%{file}", "monospace"], capture_output=True, text=True)
    f = run.stdout.strip()
    return f if run.returncode == 0 and f and os.path.exists(f) and "'" not in f and ":" not in f else None


if __name__ == "__main__":
    d.run_step(__file__, step)
