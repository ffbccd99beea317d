"""Time per call of two short analyses, where the fixed cost of an analysis shows.

A 14-empty exact solve (BRAKKA_RESOUDRE, COMPLETE=False) and a depth-2 midgame
analysis (BRAKKA_EVALUER) each take a few milliseconds of search, so whatever
every analysis pays before searching (resetting the tables, publishing the
root) weighs on them as on nothing else.  Positions come from WTHOR games, one
per game, the same in every run; the thread count is set through the engine
module's test-only hook, as in the other benchmarks.

After one untimed pass, each repeat times every position once per kind, the
two kinds taking turns, and keeps the mean time per call; the figure reported
is the median over repeats.

    python bench/bench_calls.py [--positions 20] [--repeats 9] [--threads 8]

Prints one JSON object.
"""

from __future__ import annotations

import argparse
import os
import time

from common import SPLITS, game_positions, init_engine, median, record


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--positions", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=9)
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 8)
    parser.add_argument("--split", choices=SPLITS, help="thread split (default: the build's)")
    args = parser.parse_args()
    kinds = {
        "solve_14_empties": (game_positions(args.positions, 50, 50, seed=14),
                             lambda engine, board, side: engine.BRAKKA_RESOUDRE(board, side, False)),
        "midgame_depth_2": (game_positions(args.positions, 20, 40, seed=2),
                            lambda engine, board, side: engine.BRAKKA_EVALUER(board, side, 2, False)),
    }

    engine = init_engine(args.threads, args.split)
    try:
        # One untimed pass first: the first analyses after the start pay for faulting in the
        # 768 MiB of tables and for warming the caches.
        for positions, call in kinds.values():
            for board, side in positions:
                call(engine, board, side)
        means = {name: [] for name in kinds}
        for _ in range(args.repeats):
            spent = dict.fromkeys(kinds, 0.0)
            for i in range(args.positions):
                for name, (positions, call) in kinds.items():
                    board, side = positions[i]
                    start = time.perf_counter()
                    call(engine, board, side)
                    spent[name] += time.perf_counter() - start
            for name in kinds:
                means[name].append(1000.0 * spent[name] / args.positions)
    finally:
        engine.BRAKKA_TERMINER()

    results = {name: {"ms_per_call": median(values), "ms_per_call_by_repeat": [round(m, 3) for m in values]}
               for name, values in means.items()}
    print(record("calls", threads=args.threads, split=args.split, positions=args.positions, repeats=args.repeats,
                 results=results))


if __name__ == "__main__":
    main()
