#!/usr/bin/python3
"""Demo step: soundcloud-service against the stand-in SoundCloud (web site, api-v2 and media hosts of
testing/soundcloud-api). The built service, with Debian's yt-dlp and the extractor plug-in from the
build tree in a device-like working directory, logs in, searches, shows a page of results and plays the
first track to PCM on descriptor 3, whose length and level are summarised. It fails when the job does
not come through: no login, an empty page, a track that does not play to its end packet, silence, or a
service that does not exit cleanly.

Usage (as root): soundcloud.py BUILD_DIR
"""
import json
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "soundcloud-api"))
import demo_lib as d  # noqa: E402

WAIT = 90  # seconds for any one answer: a fault's bound, not the expected time
TRACK_SECONDS = 5


def step(build):
    import plugin_case
    import sc_host
    d.binary("soundcloud-service")  # a missing service fails the step with its own reason
    world = plugin_case.World(media_seconds=TRACK_SECONDS)
    try:
        home = world.device_dir()
        d.show("stand-in SoundCloud up; service started in a device-like directory (bin/tg5040/yt-dlp, "
               "res/soundcloud)")
        service = sc_host.Service(env={"VEL_SOUNDCLOUD_CA": world.ca.ca_pem}, cwd=home)
        try:
            play(service)
        finally:
            service.close()
    finally:
        world.close()


def shown(line):
    text = line.decode("utf-8", "replace").rstrip("\n")
    return text if len(text) <= 160 else text[:157] + "..."


def read_event(service, what):
    line = service.read_line(timeout=WAIT)
    if line is None:
        raise d.StepFailed("no %s within %d s (the service's output ended or stalled)" % (what, WAIT))
    d.show("<- " + shown(line))
    return json.loads(line)


def ask(service, command, expected):
    d.show("-> " + json.dumps(command, separators=(",", ":")))
    service.command(command)
    event = read_event(service, "answer to %s" % command["cmd"])
    if event.get("event") != expected:
        raise d.StepFailed("%s answered %s, not %s" % (command["cmd"], event.get("event"), expected))
    return event


def dbfs(x):
    return "%.1f dBFS" % (20 * math.log10(x)) if x > 0 else "silence"


def play(service):
    ready = read_event(service, "ready line")
    if ready.get("event") != "ready":
        raise d.StepFailed("the service did not start with its ready line")
    ask(service, {"cmd": "login"}, "logged_in")
    page = ask(service, {"cmd": "search", "query": "lantern", "request_id": 1}, "results")
    items = page.get("items") or []
    if not items:
        raise d.StepFailed("the search found nothing")
    d.show("   page at offset %d: %d of %s items, next page %s"
           % (page["offset"], len(items), page["total"], "yes" if page["has_next"] else "no"))
    for it in items[:5]:
        seconds = it["duration_ms"] // 1000
        d.show("   %-24s %-14s %d:%02d  %s" % (it["title"], it["artist"], seconds // 60, seconds % 60, it["uri"]))
    if len(items) > 5:
        d.show("   ... and %d more" % (len(items) - 5))

    first = items[0]
    command = {"cmd": "play", "uri": first["uri"], "stream_id": 1}
    d.show("-> " + json.dumps(command, separators=(",", ":")))
    service.command(command)
    frames, packets, rate, peak, energy, values = 0, 0, 0, 0.0, 0.0, 0
    while True:
        packet = service.read_pcm_packet(timeout=WAIT)
        if packet is None:
            raise d.StepFailed("the stream stopped before its end packet")
        stream_id, count, packet_rate, flags, samples = packet
        if stream_id != 1:
            raise d.StepFailed("a packet of stream %d, not of the one asked for" % stream_id)
        if flags == 1:
            break
        packets += 1
        frames += count // 2
        rate = packet_rate
        values += count
        for v in samples:
            peak = max(peak, abs(v))
            energy += v * v
    playing = read_event(service, "\"playing\" event")
    if playing.get("event") != "playing" or playing.get("uri") != first["uri"]:
        raise d.StepFailed("the track played without its \"playing\" event")
    seconds = frames / rate if rate else 0
    rms = math.sqrt(energy / values) if values else 0.0
    d.show("   descriptor 3: %d packets then the end packet: %.2f s of stereo audio at %d Hz, peak %s, RMS %s"
           % (packets, seconds, rate, dbfs(peak), dbfs(rms)))
    if abs(seconds - first["duration_ms"] / 1000) > 0.5:
        raise d.StepFailed("%.2f s of audio for a track of %.1f s" % (seconds, first["duration_ms"] / 1000))
    if peak <= 0:
        raise d.StepFailed("the track played as silence")

    d.show('-> {"cmd":"quit"}')
    service.command({"cmd": "quit"})
    status = service.wait(10)
    d.show("soundcloud-service exited with status %s" % status)
    if status != 0:
        raise d.StepFailed("soundcloud-service exited with status %s" % status)
    d.summary("logged in; search %d of %s results; %s played: %d packets, %.2f s at %d Hz, peak %s, end packet; "
              "exit %s" % (len(items), page.get("total", len(items)), first["uri"], packets, seconds, rate,
                           dbfs(peak), status))


if __name__ == "__main__":
    d.run_step(__file__, step)
