#!/usr/bin/python3
"""The service's part of `make demo`: inside the sandbox, against the stand-in SoundCloud, the built
soundcloud-service with Debian's yt-dlp and the plug-in from the build tree logs in, searches, shows a
page of results and plays the first track to PCM, whose length and level are summarised.

Usage: demo.py BUILD_DIR (needs root for the sandbox; exits 77 without it)."""
import json
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
import built  # noqa: E402
import plugin_case  # noqa: E402
import sc_host  # noqa: E402
import velsandbox  # noqa: E402

if len(sys.argv) != 2:
    raise SystemExit("usage: demo.py BUILD_DIR")
velsandbox.reexec_inside(__file__)
built.use_build(sys.argv[1])
WAIT = 90


def show(direction, line):
    text = line if isinstance(line, str) else line.decode("utf-8", "replace").rstrip("\n")
    print("%s %s" % (direction, text if len(text) <= 160 else text[:157] + "..."))


def main():
    world = plugin_case.World(media_seconds=5)
    home = world.device_dir()
    print("stand-in SoundCloud up; service started in a device-like directory (bin/tg5040/yt-dlp, res/soundcloud)")
    service = sc_host.Service(env={"VEL_SOUNDCLOUD_CA": world.ca.ca_pem}, cwd=home)
    try:
        show("<-", service.read_line())

        def ask(command):
            show("->", json.dumps(command))
            service.command(command)
            line = service.read_line(timeout=WAIT)
            if line is None:
                raise SystemExit("no answer")
            show("<-", line)
            return json.loads(line)

        ask({"cmd": "login"})
        page = ask({"cmd": "search", "query": "lantern", "request_id": 1})
        print("   page at offset %d: %d of %s items, next page %s" % (
            page["offset"], len(page["items"]), page["total"], "yes" if page["has_next"] else "no"))
        for it in page["items"][:5]:
            seconds = it["duration_ms"] // 1000
            print("   %-24s %-14s %d:%02d  %s" % (it["title"], it["artist"], seconds // 60, seconds % 60, it["uri"]))
        if len(page["items"]) > 5:
            print("   ... and %d more" % (len(page["items"]) - 5))
        first = page["items"][0]
        command = {"cmd": "play", "uri": first["uri"], "stream_id": 1}
        show("->", json.dumps(command))
        service.command(command)
        frames, packets, rate, peak, energy, values = 0, 0, 0, 0.0, 0.0, 0
        while True:
            packet = service.read_pcm_packet(timeout=WAIT)
            if packet is None:
                raise SystemExit("the stream stopped before its end packet")
            stream_id, count, packet_rate, flags, samples = packet
            if flags == 1:
                break
            packets += 1
            frames += count // 2
            rate = packet_rate
            values += count
            for v in samples:
                peak = max(peak, abs(v))
                energy += v * v
        show("<-", service.read_line(timeout=WAIT))
        rms = math.sqrt(energy / values) if values else 0.0

        def dbfs(x):
            return "%.1f dBFS" % (20 * math.log10(x)) if x > 0 else "silence"

        print("   descriptor 3: %d packets then the end packet: %.2f s of stereo audio at %d Hz, peak %s, RMS %s"
              % (packets, frames / rate if rate else 0, rate, dbfs(peak), dbfs(rms)))
        show("->", '{"cmd":"quit"}')
        service.command({"cmd": "quit"})
        status = service.wait(10)
        print("soundcloud-service exited with status %s" % status)
        summary = os.environ.get("VEL_DEMO_SUMMARY")
        if summary:
            with open(summary, "w") as f:
                f.write("logged in; search %d of %d results; %s played: %d packets, %.2f s at %d Hz, peak %s, "
                        "end packet; exit %s\n" % (len(page["items"]), page.get("total", len(page["items"])),
                                                  first["uri"], packets, frames / rate if rate else 0, rate,
                                                  dbfs(peak), status))
    finally:
        service.close()
        world.close()


if __name__ == "__main__":
    main()
