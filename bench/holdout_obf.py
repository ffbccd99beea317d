"""Held-out positions with exact scores as OBF lines, for `bench_endgame --obf`.

Writes the first COUNT positions of each empties count from the static part of
bench/data/holdout.json (2024 games no network was trained on), the score as
the one move entry (`A1:+6;`: bench_endgame compares its result with the best
listed score, whatever the square).  On one thread the exact mode then visits a
fixed tree, so node counts compare builds and orderings exactly.

    python bench/holdout_obf.py [--empties 18,22] [--count 25] > held-out.obf
    build/tests/bench_endgame --weights W --mode exact --obf held-out.obf --first 1 --last 50 --repeats 1
"""

from __future__ import annotations

import argparse
import json
import pathlib
import sys

DATA = pathlib.Path(__file__).resolve().parent / "data" / "holdout.json"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--empties", default="18,22", help="comma-separated empties counts")
    parser.add_argument("--count", type=int, default=25, help="positions per count")
    args = parser.parse_args()
    static = json.loads(DATA.read_text())["static"]
    for empties in (int(e) for e in args.empties.split(",")):
        chosen = [p for p in static if p["empties"] == empties][: args.count]
        for p in chosen:
            sys.stdout.write(f"{p['board']} {p['side']}; A1:{p['score']:+d};\n")


if __name__ == "__main__":
    main()
