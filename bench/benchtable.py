"""One row per measured figure, gathered by scripts/bench into the table printed at the end of
`make bench`.

A benchmark calls record() for each figure it checks against a target. The rows go to the file named
by VEL_BENCH_TABLE (one JSON object per line); run alone, without that variable, a benchmark only
prints its own lines."""
import json
import os


def record(bench, figure, value, target, holds):
    """bench: the benchmark's name; figure: what was measured ("CPU ratio engine/ffmpeg");
    value: the measured text ("0.84x"); target: the target's text ("<= 0.9x"); holds: bool."""
    path = os.environ.get("VEL_BENCH_TABLE")
    if not path:
        return
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps({"bench": bench, "figure": figure, "value": value, "target": target,
                            "holds": bool(holds)}) + "\n")


def print_table(path):
    """Prints the rows in path as one aligned table; returns the number of targets missed."""
    rows = []
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            rows = [json.loads(line) for line in f if line.strip()]
    header = ("benchmark", "figure", "value", "target", "holds")
    cells = [header] + [(r["bench"], r["figure"], r["value"], r["target"], "yes" if r["holds"] else "NO")
                        for r in rows]
    widths = [max(len(c[i]) for c in cells) for i in range(len(header))]
    for n, c in enumerate(cells):
        print("  ".join(s.ljust(w) for s, w in zip(c, widths)).rstrip())
        if n == 0:
            print("  ".join("-" * w for w in widths))
    return sum(1 for r in rows if not r["holds"])


if __name__ == "__main__":
    import sys
    sys.exit(1 if print_table(sys.argv[1]) else 0)
