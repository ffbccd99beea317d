"""Endgame solving speed on the FFO test suite #40-#59.

Each position is solved by BRAKKA_RESOUDRE(COMPLETE=False) in a child process
(the engine holds the interpreter during a solve, so a time budget needs a
process that can be stopped), with the given thread counts; the result must
carry the published score and a published best move.  #59 has 34 empty
squares, beyond the engine's 32, and must be refused.

    python bench/bench_ffo.py [--first 40] [--last 59] [--threads 8,4] [--repeats 3] [--budget 600]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import pathlib

from common import SHARED_DATA, median, record

HERE = pathlib.Path(__file__).resolve().parent

CHILD = r"""
import json, sys, time
sys.path.insert(0, {here!r})
from common import init_engine, obf_position
engine = init_engine({threads})
board, side, scores = obf_position({line!r})
start = time.perf_counter()
try:
    result = engine.BRAKKA_RESOUDRE(board, side, False)
    error = None
except engine.BrakkaError as e:
    result, error = [], e.ERREUR
elapsed = time.perf_counter() - start
engine.BRAKKA_TERMINER()
print(json.dumps({{"seconds": elapsed, "result": result, "error": error}}))
"""


def solve(line: str, threads: int, budget: float) -> dict:
    code = CHILD.format(here=str(HERE), threads=threads, line=line)
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=budget)
    except subprocess.TimeoutExpired:
        return {"seconds": None, "timeout": True}
    if done.returncode != 0:
        return {"seconds": None, "failed": done.stderr.strip().splitlines()[-1:]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--first", type=int, default=40)
    parser.add_argument("--last", type=int, default=59)
    parser.add_argument("--threads", default="8,4")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--budget", type=float, default=600.0, help="seconds allowed per solve")
    args = parser.parse_args()
    lines = (SHARED_DATA / "ffo-endgame-1-59.obf").read_text().splitlines()

    from common import obf_position
    report = {}
    for threads in [int(t) for t in args.threads.split(",")]:
        rows = {}
        for number in range(args.first, args.last + 1):
            line = lines[number - 1]
            _, _, published = obf_position(line)
            best = max(published.values())
            runs = [solve(line, threads, args.budget) for _ in range(args.repeats)]
            times = [r["seconds"] for r in runs if r.get("seconds") is not None]
            first = runs[0]
            row = {"median_s": median(times), "runs": len(runs), "finished": len(times)}
            if first.get("error"):
                row["refused"] = first["error"]
            elif first.get("result"):
                move, score = first["result"][0]
                row.update(move=move, score=score, published=best,
                           correct=score == best and published.get(move) == best)
            else:
                row.update(timeout=first.get("timeout", False), failed=first.get("failed"))
            rows[number] = row
            print(f"threads {threads} #{number}: {row}", flush=True)
            if row.get("timeout"):
                continue
        solved = [r for n, r in rows.items() if r.get("median_s") is not None and "refused" not in r]
        report[threads] = {"positions": rows,
                           "total_s": sum(r["median_s"] for r in solved),
                           "all_correct": all(r.get("correct") for r in solved)}
    print(record("ffo", repeats=args.repeats, budget_s=args.budget, results=report))


if __name__ == "__main__":
    main()
