"""Time-limited answers on hard FFO positions: a solve the limit cuts short against an analysis of the same
limit, by how often each names a best move (the FFO lines list every move's exact score).

For each of FFO #50-#58 (26 to 30 empty squares, far more than the limit to solve), `Engine.solve` and
`Engine.analyse` (depth 12, every move, as ``brakka analyse``) each get the same time limit, in one engine
(every logical processor, at most 8); the row says the move each played, its exact loss against the best
move and whether the solve was cut short, what it proved and the depth of its best move's estimate.

    python bench/bench_cutshort.py [--first 50] [--last 58] [--time 2] [--threads N]

Prints one JSON record (commit, machine, thread count): the rows, the exact-best rate and the mean loss of
each.  Time it on a quiet machine: the limit is wall time.
"""

from __future__ import annotations

import argparse
import os

from common import ROOT, record

import brakka
from brakka import _engine
from brakka.formats import parse_obf

FFO = ROOT / "tests" / "data" / "ffo-endgame-1-59.obf"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--first", type=int, default=50)
    parser.add_argument("--last", type=int, default=58)
    parser.add_argument("--time", type=float, default=2.0, help="seconds each answer may take")
    parser.add_argument("--threads", type=int, default=None, help="search threads (default: the engine's)")
    args = parser.parse_args()
    lines = FFO.read_text().splitlines()[args.first - 1:args.last]
    limit = brakka.Limit(time=args.time)
    if (os.cpu_count() or 1) < 4:
        _engine._set_test_processors(4)  # a small machine still runs the benchmark, slowly
    rows = []
    with brakka.Engine(threads=args.threads) as engine:
        engine.analyse(brakka.Board(), 4)  # the tables are zeroed once, outside the rows
        for number, line in enumerate(lines, args.first):
            problem = parse_obf(line)
            board = brakka.Board(problem.board)
            best = problem.best_score
            assert best is not None
            solved = engine.solve(board, limit=limit)
            analysed = engine.analyse(board, limit=limit)
            row = {"ffo": number, "empties": board.empty_count(), "best_score": best}
            for name, answer in (("solve", solved), ("analyse", analysed)):
                played = problem.score_of(answer.best_move)
                assert played is not None
                row[name] = {"move": str(answer.best_move), "loss": best - played, "cut_short": answer.cut_short,
                             "seconds": round(answer.seconds, 3), "nodes": answer.nodes,
                             "score": answer.score.to_json()}
            row["solve"]["proven"] = sum(not isinstance(entry.score, brakka.Estimate) for entry in solved)
            rows.append(row)
    count = len(rows)
    summary = {name: {"exact_best": sum(row[name]["loss"] == 0 for row in rows),
                      "rate": round(sum(row[name]["loss"] == 0 for row in rows) / count, 3),
                      "mean_loss": round(sum(row[name]["loss"] for row in rows) / count, 3)}
               for name in ("solve", "analyse")}
    print(record("cutshort", time_limit=args.time, threads=args.threads, positions=count, summary=summary,
                 rows=rows))


if __name__ == "__main__":
    main()
