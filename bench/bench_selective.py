"""Selective against full-width midgame search, at equal time.

Two measures, one JSON record each on standard output (progress on standard error):

- "depth": the depth each search completes in 1, 5 and 30 seconds from the start position and
  four common openings: the selective search asked for depth 60 at --confidence, the full-width
  one for its deepest, 16;
- "holdout": on the held-out positions at 20..24 empty squares with the exact score of every
  move (bench/data/holdout.json, built by bench/holdout.py), at 1 and 5 seconds a position: how
  often the move played is an exact best one and the mean loss in discs against the best.

Both use brakka.Engine over the package's engine module, as the front end does.  Then compare
the two at equal time in games, e.g. (W the weights file, brakka.data_dir() / "brakkamod.dat"):

    python bench/match.py --a W:60 --b W:16 --selective-a 95 --time 1 --openings 100 --exact 20 \\
        --name-a selective --name-b full-width

    python bench/bench_selective.py [--confidence 95] [--threads 8] [--times 1,5,30]
        [--holdout-times 1,5] [--positions 40] [--skip-depth] [--skip-holdout]
"""

from __future__ import annotations

import argparse
import json
import sys

import brakka
from brakka import Board, Limit

from common import ROOT, record

OPENINGS = {
    "start": "",
    "tiger": "f5d6c3d3c4",
    "rose": "f5d6c5f4e3c6d3f6e6d7",
    "buffalo": "f5f6e6f4c3",
    "heath": "f5f6e6f4e3c5g5",
}
HOLDOUT = ROOT / "bench" / "data" / "holdout.json"
FULL_WIDTH_DEPTH = 16


def searches(confidence: float) -> dict[str, dict]:
    return {"selective": {"depth": 60, "selective": confidence}, "full_width": {"depth": FULL_WIDTH_DEPTH}}


def depth_reached(engine: brakka.Engine, times: list[float], confidence: float) -> dict:
    out: dict = {}
    for name, moves in OPENINGS.items():
        board = Board(moves) if moves else Board()
        for kind, options in searches(confidence).items():
            for seconds in times:
                analysis = engine.analyse(board, options["depth"], limit=Limit(time=seconds), complete=False,
                                          selective=options.get("selective", False))
                out.setdefault(name, {}).setdefault(kind, {})[str(seconds)] = {
                    "depth": analysis.score.depth_label, "best": str(analysis.best_move),
                    "score": round(float(analysis.score), 2), "nodes": analysis.nodes,
                    "seconds": round(analysis.seconds, 3)}
                print(f"{name} {kind} {seconds} s: {analysis.score.depth_label} {analysis.best}",
                      file=sys.stderr, flush=True)
    return out


def holdout_quality(engine: brakka.Engine, times: list[float], confidence: float, count: int) -> dict:
    positions = json.loads(HOLDOUT.read_text())["moves"]
    # The first `count` of each empties count, so that every count is measured alike.
    chosen = [p for e in range(20, 25) for p in [q for q in positions if q["empties"] == e][:count // 5]]
    out: dict = {}
    for kind, options in searches(confidence).items():
        for seconds in times:
            best = 0
            losses = []
            depths = []
            for position in chosen:
                board = Board(f"{position['board']} {position['side']}")
                analysis = engine.analyse(board, options["depth"], limit=Limit(time=seconds), complete=False,
                                          selective=options.get("selective", False))
                played = str(analysis.best_move)
                loss = position["score"] - position["moves"][played]
                best += loss == 0
                losses.append(loss)
                depths.append(analysis.score.depth)
            out.setdefault(kind, {})[str(seconds)] = {
                "positions": len(chosen), "exact_best_rate": round(best / len(chosen), 4),
                "mean_loss": round(sum(losses) / len(losses), 3), "mean_depth": round(sum(depths) / len(depths), 2)}
            print(f"holdout {kind} {seconds} s: {out[kind][str(seconds)]}", file=sys.stderr, flush=True)
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--confidence", type=float, default=brakka.limits.DEFAULT_CONFIDENCE,
                        help="confidence of the selective search's cuts, percent")
    parser.add_argument("--threads", type=int, default=8, help="engine threads (default 8)")
    parser.add_argument("--times", default="1,5,30", help="seconds for the depth measure")
    parser.add_argument("--holdout-times", default="1,5", help="seconds a position for the holdout measure")
    parser.add_argument("--positions", type=int, default=40, help="holdout positions, spread over 20..24 empties")
    parser.add_argument("--skip-depth", action="store_true")
    parser.add_argument("--skip-holdout", action="store_true")
    args = parser.parse_args()
    times = [float(t) for t in args.times.split(",")]
    holdout_times = [float(t) for t in args.holdout_times.split(",")]
    with brakka.Engine(threads=args.threads) as engine:
        if not args.skip_depth:
            print(record("selective_depth", threads=args.threads, confidence=args.confidence,
                         depth=depth_reached(engine, times, args.confidence)), flush=True)
        if not args.skip_holdout:
            print(record("selective_holdout", threads=args.threads, confidence=args.confidence,
                         holdout=holdout_quality(engine, holdout_times, args.confidence, args.positions)), flush=True)


if __name__ == "__main__":
    sys.exit(main())
