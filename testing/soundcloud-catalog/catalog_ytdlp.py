#!/usr/bin/env python3
"""A stand-in for yt-dlp that answers catalog queries by their extractor URL.

VEL_CATALOG_YTDLP_MAP names a JSON file mapping an extractor URL (yt-dlp's last argument) to the path
of a script for the scripted stand-in (testing/soundcloud/fake_ytdlp.py: stdout, stderr, sleep, exit,
log, ...); the key "*" serves any other URL. The chosen script runs as that stand-in would run it; an
URL without a script fails like yt-dlp does.
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "soundcloud"))
import fake_ytdlp  # noqa: E402


def main():
    with open(os.environ["VEL_CATALOG_YTDLP_MAP"]) as f:
        answers = json.load(f)
    url = sys.argv[-1] if len(sys.argv) > 1 else ""
    script = answers.get(url, answers.get("*"))
    if script is None:
        sys.stderr.write("ERROR: no scripted answer for %s\n" % url)
        sys.exit(1)
    os.environ["VEL_FAKE_YTDLP_SCRIPT"] = script
    fake_ytdlp.main()


if __name__ == "__main__":
    main()
