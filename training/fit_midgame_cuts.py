"""Fits the midgame cuts of the selective search and writes engine/midgame/cut_table.hpp.

A selective search decides a node of depth D by a shallow search of depth d when the shallow
value lies far enough outside the window: the deep value is taken as the shallow one plus a bias
and a normal error of deviation sigma (engine/midgame/search.cpp).  This script measures bias
and sigma on our own network and search: positions from the WTHOR games (2024 held out, as
everywhere), each searched full width at depths 0 (static), 2, 3, ..., --max-depth; for every
pair (D, d) of the engine's rule and every stage, mean and deviation of v_D - v_d; then a smooth
formula of sigma in the empty squares, d and D, which carries the table to the depths no fit
reached.  The values depend on the network: rerun both steps whenever brakkamod.dat changes.

    python training/fit_midgame_cuts.py collect [--positions 480] [--max-depth 12] [--threads 2]
    python training/fit_midgame_cuts.py fit     # writes engine/midgame/cut_table.hpp

`collect` appends one JSON line per position to training/work/midgame-cuts/values.jsonl and
skips the depths already there, so a stopped run resumes where it was and a run with a greater
--max-depth adds the deeper values of the positions searched before (a line with just those;
the fit merges a position's lines).
"""

from __future__ import annotations

import argparse
import json
import lzma
import math
import pathlib
import random
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
GAMES = ROOT.parent / "shared" / "data" / "games-wthor.txt.xz"
WORK = ROOT / "training" / "work" / "midgame-cuts"
VALUES = WORK / "values.jsonl"
TABLE = ROOT / "engine" / "midgame" / "cut_table.hpp"
HELD_OUT_YEAR = "2024"

# The engine's rule for the shallow depth of a cut at depth D (search.cpp reads it from the
# table), chosen by `fit --shallow`: about a half (the default: its cuts cost fewer nodes for
# the same confidence) or a quarter of D, with D's parity, as the network's values swing between
# odd and even depths; depth 1 is replaced by 3, the public searches having no depth-1 value to fit.
MIN_CUT_DEPTH = 4
MAX_TABLE_DEPTH = 60
# Empty squares the positions are drawn from: the midgame, up to where the exact solver takes over.
MIN_EMPTIES, MAX_EMPTIES = 14, 52
# Stage buckets of the fit's report (the formula is continuous in the empties), and the half-width
# of the window of empties each bias is measured in.
STAGE_WIDTH = 10
BIAS_WINDOW = 6


SHALLOW_FRACTION = {"quarter": 4, "half": 2}
shallow_divisor = SHALLOW_FRACTION["half"]


def shallow_depth(depth: int) -> int:
    d = depth // shallow_divisor
    if d % 2 != depth % 2:
        d += 1 if depth / shallow_divisor - d >= 0.5 or d == 0 else -1
    return 3 if d == 1 else d


def positions(count: int, seed: int) -> list[tuple[str, int]]:
    """(transcript prefix, empties) of `count` positions, one per game, empties spread evenly."""
    rng = random.Random(seed)
    with lzma.open(GAMES, "rt") as games:
        lines = [parts[0] for parts in (line.split() for line in games)
                 if parts and len(parts[0]) == 120 and parts[-1] != HELD_OUT_YEAR]
    rng.shuffle(lines)
    out = []
    for i, moves in enumerate(lines[:count]):
        empties = MIN_EMPTIES + i % (MAX_EMPTIES - MIN_EMPTIES + 1)
        out.append((moves[: 2 * (60 - empties)], empties))
    return out


def collect(args: argparse.Namespace) -> None:
    import brakka

    WORK.mkdir(parents=True, exist_ok=True)
    done = {row["moves"]: set(row["values"]) for row in load()} if VALUES.exists() else {}
    wanted = [0, *range(2, args.max_depth + 1)]
    todo = [(moves, [d for d in wanted if d not in done.get(moves, ())])
            for moves, _ in positions(args.positions, args.seed)]
    todo = [(moves, depths) for moves, depths in todo if depths]
    print(f"{len(done)} positions searched before, {len(todo)} to search", file=sys.stderr)
    start = time.monotonic()
    with brakka.Engine(threads=args.threads) as engine, VALUES.open("a") as out:
        for k, (moves, depths) in enumerate(todo):
            board = brakka.Board(moves)
            if board.is_game_over():
                continue
            values = {d: float(engine.value(board, d) if d else engine.value(board)) for d in depths}
            out.write(json.dumps({"moves": moves, "empties": board.empty_count(), "values": values}) + "\n")
            out.flush()
            elapsed = time.monotonic() - start
            print(f"{k + 1}/{len(todo)}  {elapsed:.0f} s, {elapsed / (k + 1) * (len(todo) - k - 1):.0f} s left",
                  file=sys.stderr)


def load() -> list[dict]:
    """One row per position, its lines merged."""
    rows: dict[str, dict] = {}
    for line in VALUES.read_text().splitlines():
        if line.strip():
            row = json.loads(line)
            values = {int(k): v for k, v in row["values"].items()}
            rows.setdefault(row["moves"], {**row, "values": {}})["values"].update(values)
    return list(rows.values())


def pair_statistics(rows: list[dict], deep: int, shallow: int, lo: int, hi: int) -> tuple[int, float, float]:
    diffs = [r["values"][deep] - r["values"][shallow] for r in rows
             if lo <= r["empties"] <= hi and deep in r["values"] and shallow in r["values"]]
    if len(diffs) < 2:
        return len(diffs), 0.0, 0.0
    mean = sum(diffs) / len(diffs)
    return len(diffs), mean, math.sqrt(sum((x - mean) ** 2 for x in diffs) / (len(diffs) - 1))


def fit(args: argparse.Namespace) -> None:
    import numpy as np

    global shallow_divisor
    shallow_divisor = SHALLOW_FRACTION[args.shallow]
    rows = load()
    max_depth = max(max(r["values"]) for r in rows)
    shallows = sorted({k for r in rows for k in r["values"]})
    # Every measurable pair, per empties window of +-5 around each count: the smooth formula's data.
    xs, ys, ws = [], [], []
    for deep in range(MIN_CUT_DEPTH, max_depth + 1):
        for shallow in shallows:
            if shallow >= deep or (deep - shallow) % 2 and shallow == 0:
                continue
            for centre in range(MIN_EMPTIES + 5, MAX_EMPTIES - 4, 2):
                n, _, sigma = pair_statistics(rows, deep, shallow, centre - 5, centre + 5)
                if n >= 20:
                    xs.append((1.0, centre, shallow, deep))
                    ys.append(math.log(sigma))
                    ws.append(math.sqrt(n))
    X, Y, W = np.array(xs), np.array(ys), np.array(ws)
    coef, *_ = np.linalg.lstsq(X * W[:, None], Y * W, rcond=None)
    residual = float(np.sqrt(np.average((X @ coef - Y) ** 2, weights=W)))

    def formula(empties: float, shallow: int, deep: int) -> float:
        return math.exp(coef[0] + coef[1] * empties + coef[2] * shallow + coef[3] * deep)

    print(f"ln sigma = {coef[0]:.4f} + {coef[1]:.5f} e + {coef[2]:.4f} d + {coef[3]:.4f} D"
          f"  (rms {residual:.3f} in ln sigma, {len(ys)} cells, {len(rows)} positions)")
    print("stage (empties)  D  d   n   bias  sigma  formula")
    bias_of = {}
    for deep in range(MIN_CUT_DEPTH, max_depth + 1):
        shallow = shallow_depth(deep)
        # The bias in a window of empties around each count (clamped to the data's range).
        for empties in range(61):
            centre = min(max(empties, MIN_EMPTIES + BIAS_WINDOW), MAX_EMPTIES - BIAS_WINDOW)
            bias_of[empties, deep] = pair_statistics(rows, deep, shallow, centre - BIAS_WINDOW,
                                                     centre + BIAS_WINDOW)[1]
        for lo in range(MIN_EMPTIES, MAX_EMPTIES + 1, STAGE_WIDTH):
            hi = min(lo + STAGE_WIDTH - 1, MAX_EMPTIES)
            n, mean, sigma = pair_statistics(rows, deep, shallow, lo, hi)
            print(f"{lo:2d}-{hi:2d}          {deep:2d} {shallow:2d} {n:3d} {mean:+6.2f} {sigma:6.2f}"
                  f"  {formula((lo + hi) / 2, shallow, deep):6.2f}")
    if args.dry_run:
        return
    write_table(formula, bias_of, coef, len(rows), max_depth)


def write_table(formula, bias_of: dict[tuple[int, int], float], coef, count: int, max_depth: int) -> None:
    lines = [
        "// generated by training/fit_midgame_cuts.py; do not edit.",
        "//",
        "// The midgame cuts of the selective search, fitted on the shipped network: for a node of",
        "// depth D, the depth d of its shallow search, and for each count of empty squares the",
        "// deviation sigma of v_D - v_d and their mean (bias), in discs; the bias is 0 where the fit",
        f"// reached no such depth.  d is about D / {shallow_divisor} of D's parity.  ln sigma = {coef[0]:.4f} + {coef[1]:.5f} e + {coef[2]:.4f} d"
        f" + {coef[3]:.4f} D,",
        f"// over {count} positions searched to depth {max_depth}.  Rerun the script when the network changes.",
        "#pragma once",
        "",
        "namespace brakka::cut_table {",
        "",
        f"inline constexpr int MIN_CUT_DEPTH = {MIN_CUT_DEPTH};",
        f"inline constexpr int MAX_CUT_DEPTH = {MAX_TABLE_DEPTH};",
        "",
        "// SHALLOW_DEPTH[D]: the depth of the shallow search of a cut at depth D (0 below MIN_CUT_DEPTH).",
        "inline constexpr signed char SHALLOW_DEPTH[MAX_CUT_DEPTH + 1] = {",
    ]
    depths = range(MAX_TABLE_DEPTH + 1)
    lines += wrap([str(shallow_depth(D) if D >= MIN_CUT_DEPTH else 0) for D in depths])
    def per_empties(name: str, comment: str, cell) -> None:
        """A [61][MAX_CUT_DEPTH + 1] table of floats, one block of D values per count of empty squares."""
        lines.extend(["};", "", f"// {name}[empties][D]: {comment}",
                      f"inline constexpr float {name}[61][MAX_CUT_DEPTH + 1] = {{"])
        for empties in range(61):
            lines.append("    {  // " + str(empties) + " empties")
            lines.extend("    " + line for line in wrap([f"{cell(empties, D):.3f}f" for D in depths]))
            lines.append("    },")

    per_empties("BIAS", "mean of v_D - v_d in discs.", lambda empties, D: bias_of.get((empties, D), 0.0))
    per_empties("SIGMA", "deviation of v_D - v_d in discs (0 below MIN_CUT_DEPTH).",
                lambda empties, D: formula(empties, shallow_depth(D), D) if D >= MIN_CUT_DEPTH else 0.0)
    lines += ["};", "", "}  // namespace brakka::cut_table", ""]
    TABLE.write_text("\n".join(lines))
    print(f"wrote {TABLE.relative_to(ROOT)}")


def wrap(items: list[str], width: int = 110) -> list[str]:
    out, line = [], "    "
    for item in items:
        if len(line) + len(item) + 2 > width:
            out.append(line.rstrip())
            line = "    "
        line += item + ", "
    out.append(line.rstrip())
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    steps = parser.add_subparsers(dest="step", required=True)
    c = steps.add_parser("collect", help="search the positions at every depth (resumable)")
    c.add_argument("--positions", type=int, default=480)
    c.add_argument("--max-depth", type=int, default=12)
    c.add_argument("--threads", type=int, default=2, help="engine threads (2..8; default 2)")
    c.add_argument("--seed", type=int, default=1)
    f = steps.add_parser("fit", help="fit bias and sigma and write the engine's table")
    f.add_argument("--dry-run", action="store_true", help="print the fit, write nothing")
    f.add_argument("--shallow", choices=sorted(SHALLOW_FRACTION), default="half",
                   help="the shallow depth: about a half (default) or a quarter of the deep one")
    args = parser.parse_args()
    {"collect": collect, "fit": fit}[args.step](args)


if __name__ == "__main__":
    main()
