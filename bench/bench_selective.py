"""Selective against full-width midgame search, at equal time.

Three measures, one JSON record each on standard output (progress on standard error):

- "nodes": the nodes the selective search takes to complete each depth up to --node-depth from
  the start position and four common openings, on --node-threads threads: the work a depth
  costs, which does not depend on the machine or its load as times do (two threads, the
  fewest the engine runs, split a search least; their node counts vary by a few percent from
  run to run);
- "depth": the depth each search completes in 1, 5 and 30 seconds from the same openings:
  the selective search asked for depth 60 at --confidence, the full-width one for its
  deepest, 16;
- "holdout": on the held-out positions at 20..24 empty squares with the exact score of every
  move (bench/data/holdout.json, built by bench/holdout.py; all 200 by default), at 1 second a
  position (or at --holdout-nodes nodes, a budget that no load changes): how often the move
  played is an exact best one and the mean loss in discs against the best.

All three use brakka.Engine over the package's engine module, as the front end does.  Then compare
the two at equal time in games, e.g. (W the weights file, brakka.data_dir() / "brakkamod.dat"):

    python bench/match.py --a W:60 --b W:16 --selective-a 95 --time 1 --openings 100 --exact 20 \\
        --name-a selective --name-b full-width

    python bench/bench_selective.py [--confidence 95] [--threads 8] [--times 1,5,30]
        [--holdout-times 1 | --holdout-nodes N] [--positions 200] [--node-depth 20] [--node-threads 2]
        [--skip-nodes] [--skip-depth] [--skip-holdout]
"""

from __future__ import annotations

import argparse
import json
import sys

import brakka
from brakka import Board, Limit
from brakka import _engine as native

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


def nodes_to_depth(engine: brakka.Engine, deepest: int, confidence: float) -> dict:
    """Nodes searched when each selective iteration of depth 12 and more completes, per opening, and their
    sums over the openings.  The search is asked for depth 60, as under a time limit, and stopped once
    `deepest` is done: its iterations are the ones a timed search runs."""
    out: dict = {}
    for name, moves in OPENINGS.items():
        board = Board(moves) if moves else Board()
        done: dict[str, int] = {}

        def note(analysis: brakka.Analysis) -> None:
            assert analysis.nodes is not None
            if analysis.score.depth >= 12:
                done[str(analysis.score.depth)] = analysis.nodes
            if analysis.score.depth >= deepest:
                native.stop()

        try:
            engine.analyse(board, 60, complete=False, selective=confidence, progress=note)
        except brakka.EngineError:
            if str(deepest) not in done:  # not the stop asked for
                raise
        out[name] = done
        print(f"{name} nodes: {done}", file=sys.stderr, flush=True)
    depths = sorted({int(d) for done in out.values() for d in done})
    out["total"] = {str(d): sum(done.get(str(d), 0) for done in out.values()) for d in depths}
    return out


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


def holdout_quality(engine: brakka.Engine, budgets: dict[str, Limit], confidence: float, count: int) -> dict:
    positions = json.loads(HOLDOUT.read_text())["moves"]
    # The first `count` / 5 of each empties count, so that every count is measured alike.
    chosen = [p for e in range(20, 25) for p in [q for q in positions if q["empties"] == e][:count // 5]]
    out: dict = {}
    for kind, options in searches(confidence).items():
        for budget, limit in budgets.items():
            best = 0
            losses = []
            depths = []
            for position in chosen:
                board = Board(f"{position['board']} {position['side']}")
                analysis = engine.analyse(board, options["depth"], limit=limit, complete=False,
                                          selective=options.get("selective", False))
                played = str(analysis.best_move)
                loss = position["score"] - position["moves"][played]
                best += loss == 0
                losses.append(loss)
                depths.append(analysis.score.depth)
            out.setdefault(kind, {})[budget] = {
                "positions": len(chosen), "exact_best_rate": round(best / len(chosen), 4),
                "mean_loss": round(sum(losses) / len(losses), 3), "mean_depth": round(sum(depths) / len(depths), 2)}
            print(f"holdout {kind} {budget}: {out[kind][budget]}", file=sys.stderr, flush=True)
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--confidence", type=float, default=brakka.limits.DEFAULT_CONFIDENCE,
                        help="confidence of the selective search's cuts, percent")
    parser.add_argument("--threads", type=int, default=8, help="engine threads (default 8)")
    parser.add_argument("--times", default="1,5,30", help="seconds for the depth measure")
    parser.add_argument("--holdout-times", default="1", help="seconds a position for the holdout measure")
    parser.add_argument("--holdout-nodes", default="",
                        help="node limits a position for the holdout measure, instead of the times: the same "
                             "budget under any load (about 40 million a second at 8 threads)")
    parser.add_argument("--positions", type=int, default=200, help="holdout positions, spread over 20..24 empties")
    parser.add_argument("--node-depth", type=int, default=20, help="deepest selective depth of the nodes measure")
    parser.add_argument("--node-threads", type=int, default=2, help="engine threads of the nodes measure")
    parser.add_argument("--skip-nodes", action="store_true")
    parser.add_argument("--skip-depth", action="store_true")
    parser.add_argument("--skip-holdout", action="store_true")
    args = parser.parse_args()
    times = [float(t) for t in args.times.split(",")]
    if args.holdout_nodes:
        budgets = {f"{n} nodes": Limit(nodes=n) for n in (int(float(x)) for x in args.holdout_nodes.split(","))}
    else:
        budgets = {str(float(t)): Limit(time=float(t)) for t in args.holdout_times.split(",")}
    if not args.skip_nodes:
        with brakka.Engine(threads=args.node_threads) as engine:
            print(record("selective_nodes", threads=args.node_threads, confidence=args.confidence,
                         nodes=nodes_to_depth(engine, args.node_depth, args.confidence)), flush=True)
    with brakka.Engine(threads=args.threads) as engine:
        if not args.skip_depth:
            print(record("selective_depth", threads=args.threads, confidence=args.confidence,
                         depth=depth_reached(engine, times, args.confidence)), flush=True)
        if not args.skip_holdout:
            print(record("selective_holdout", threads=args.threads, confidence=args.confidence,
                         holdout=holdout_quality(engine, budgets, args.confidence, args.positions)), flush=True)


if __name__ == "__main__":
    sys.exit(main())
