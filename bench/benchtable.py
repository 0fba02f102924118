"""One row per measured figure, gathered by scripts/bench into the table printed at the end of
`make bench`, and the interleaved runs that keep a ratio to a peer steady from run to run.

A benchmark calls record() for each figure it checks against a target (or shows for reference, with
the target "info"). The rows go to the file named by VEL_BENCH_TABLE (one JSON object per line); run
alone, without that variable, a benchmark only prints its own lines. A row that misses its target is
a finding, not a failure of the benchmark: the table says NO, and only `make bench-check`
(BENCH_STRICT=1) turns a miss into a failing exit status."""
import json
import os
import statistics


def record(bench, figure, value, target, holds):
    """bench: the benchmark's name; figure: what was measured ("CPU ratio engine/ffmpeg");
    value: the measured text ("0.84x"); target: the target's text ("<= 0.9x", or "info" for a figure
    shown for reference); holds: bool."""
    path = os.environ.get("VEL_BENCH_TABLE")
    if not path:
        return
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps({"bench": bench, "figure": figure, "value": value, "target": target,
                            "holds": bool(holds)}) + "\n")


def interleaved(ours, peer, rounds):
    """Runs peer, ours, peer, ours, ..., peer: `rounds` runs of ours, each between two of the peer's.
    Returns (results of ours, results of the peer), rounds and rounds + 1 of them."""
    peers = [peer()]
    mine = []
    for _ in range(rounds):
        mine.append(ours())
        peers.append(peer())
    return mine, peers


def ratios_to_neighbours(ours, peers):
    """Each of our figures over the mean of the peer's on either side of it (as interleaved() ran them):
    a machine growing busier or quieter meanwhile tilts both alike. Their median is the figure to
    report, so that one disturbed run does not move it."""
    return [o / ((peers[i] + peers[i + 1]) / 2) for i, o in enumerate(ours)]


def spread(values):
    """The values as printed beside a median: "0.61x 0.62x 0.60x"."""
    return " ".join("%.2fx" % v for v in values)


def median(values):
    return statistics.median(values)


def print_table(path):
    """Prints the rows in path as one aligned table; returns the number of targets missed."""
    rows = []
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            rows = [json.loads(line) for line in f if line.strip()]
    header = ("benchmark", "figure", "value", "target", "holds")
    cells = [header] + [(r["bench"], r["figure"], r["value"], r["target"],
                         "-" if r["target"] == "info" else "yes" if r["holds"] else "NO") for r in rows]
    widths = [max(len(c[i]) for c in cells) for i in range(len(header))]
    for n, c in enumerate(cells):
        print("  ".join(s.ljust(w) for s, w in zip(c, widths)).rstrip())
        if n == 0:
            print("  ".join("-" * w for w in widths))
    return sum(1 for r in rows if not r["holds"])


if __name__ == "__main__":
    import sys
    missed = print_table(sys.argv[1])
    if missed:
        print("\n%d target%s missed (a finding, reported above)" % (missed, "" if missed == 1 else "s"))
    sys.exit(1 if missed else 0)
