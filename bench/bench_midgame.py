"""Midgame search speed: BRAKKA_EVALUER on positions from real games.

Reports, per depth (8, 10, 12, 14), the median time per position over
repeated runs and the total, with 8 and with 4 search threads (the thread
count is set through the engine module's test-only hook), and the speed-up of 8 over 4; the
cost of the per-analysis table clearing, as the time of a depth-2 analysis
against a static network call on the same positions.

    python bench/bench_midgame.py [--positions 20] [--depths 8,10,12,14] [--repeats 3] [--deep-repeats 1]
"""

from __future__ import annotations

import argparse
import time

from common import SPLITS, game_positions, init_engine, median, record


def time_call(call, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return median(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--positions", type=int, default=20)
    parser.add_argument("--depths", default="8,10,12,14")
    parser.add_argument("--threads", default="8,4")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--split", choices=SPLITS, help="thread split (default: the build's)")
    parser.add_argument("--deep-repeats", type=int, default=1, help="repeats at depth 14 and more")
    args = parser.parse_args()
    depths = [int(d) for d in args.depths.split(",")]
    positions = game_positions(args.positions, 20, 40)

    results = {}
    for threads in [int(t) for t in args.threads.split(",")]:
        engine = init_engine(threads, args.split)
        try:
            per_depth = {}
            for depth in depths:
                repeats = args.deep_repeats if depth >= 14 else args.repeats
                times = [time_call(lambda: engine.BRAKKA_EVALUER(board, side, depth, False), repeats)
                         for board, side in positions]
                per_depth[depth] = {"median_s": median(times), "total_s": sum(times)}
                print(f"threads {threads} depth {depth}: median {median(times):.3f} s, total {sum(times):.2f} s",
                      flush=True)
            static = [time_call(lambda: engine.BRAKKA_NEURONE(board, side), 20) for board, side in positions]
            depth2 = [time_call(lambda: engine.BRAKKA_EVALUER(board, side, 2, False), args.repeats)
                      for board, side in positions]
            results[threads] = {"depths": per_depth, "depth2_median_s": median(depth2),
                                "static_median_s": median(static)}
        finally:
            engine.BRAKKA_TERMINER()

    summary = {}
    if 8 in results and 4 in results:
        summary["speedup_8_over_4"] = {
            d: results[4]["depths"][d]["total_s"] / results[8]["depths"][d]["total_s"] for d in depths}
    print(record("midgame", positions=len(positions), repeats=args.repeats, split=args.split, results=results,
                 **summary))


if __name__ == "__main__":
    main()
