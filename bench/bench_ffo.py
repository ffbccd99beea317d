"""Endgame solving speed on the FFO test suite #40-#59.

Each position is solved by BRAKKA_RESOUDRE(COMPLETE=False) in a child process
(the engine holds the interpreter during a solve, so a time budget needs a
process that can be stopped), with the given thread counts; the result must
carry the published score and a published best move.  #59 has 34 empty
squares, beyond the engine's 32, and must be refused.

    python bench/bench_ffo.py [--first 40] [--last 59] [--threads 8,4] [--repeats 3] [--budget 600]
                              [--weights NAME=FILE,NAME=FILE]

With --weights, every solve is run once per weights file, the files taking turns
position by position, so that two networks are compared in the same run.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import pathlib
import tempfile

from common import ROOT, median, record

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


def solve(line: str, threads: int, budget: float, folder: str | None = None) -> dict:
    """One solve in a child process; `folder` holds the brakkamod.dat to use."""
    code = CHILD.format(here=str(HERE), threads=threads, line=line)
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=budget,
                              cwd=folder)
    except subprocess.TimeoutExpired:
        return {"seconds": None, "timeout": True}
    if done.returncode != 0:
        return {"seconds": None, "failed": done.stderr.strip().splitlines()[-1:]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def measure(line: str, threads: int, args, folder: str | None) -> dict:
    from common import obf_position
    _, _, published = obf_position(line)
    best = max(published.values())
    runs = [solve(line, threads, args.budget, folder) for _ in range(args.repeats)]
    times = [r["seconds"] for r in runs if r.get("seconds") is not None]
    first = runs[0]
    row = {"median_s": median(times), "runs": len(runs), "finished": len(times)}
    if first.get("error"):
        row["refused"] = first["error"]
    elif first.get("result"):
        move, score = first["result"][0]
        row.update(move=move, score=score, published=best, correct=score == best and published.get(move) == best)
    else:
        row.update(timeout=first.get("timeout", False), failed=first.get("failed"))
    return row


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--first", type=int, default=40)
    parser.add_argument("--last", type=int, default=59)
    parser.add_argument("--threads", default="8,4")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--budget", type=float, default=600.0, help="seconds allowed per solve")
    parser.add_argument("--weights", default="", help="NAME=FILE,...: networks to compare (default: the installed one)")
    args = parser.parse_args()
    lines = (ROOT / "tests" / "data" / "ffo-endgame-1-59.obf").read_text().splitlines()

    folders = {"installed": None}
    if args.weights:
        folders = {}
        for item in args.weights.split(","):
            name, _, path = item.rpartition("=")
            path = pathlib.Path(path).resolve()
            if not path.is_file():
                sys.exit(f"no weights file {path}")
            folder = tempfile.mkdtemp(prefix="bench-ffo-")
            (pathlib.Path(folder) / "brakkamod.dat").symlink_to(path)
            folders[name or path.name] = folder

    report = {}
    for threads in [int(t) for t in args.threads.split(",")]:
        rows = {name: {} for name in folders}
        for number in range(args.first, args.last + 1):
            for name, folder in folders.items():
                row = measure(lines[number - 1], threads, args, folder)
                rows[name][number] = row
                print(f"threads {threads} {name} #{number}: {row}", file=sys.stderr, flush=True)
        report[threads] = {}
        for name, by_number in rows.items():
            solved = [r for r in by_number.values() if r.get("median_s") is not None and "refused" not in r]
            report[threads][name] = {"positions": by_number,
                                     "total_s": sum(r["median_s"] for r in solved),
                                     "solved": len(solved),
                                     "all_correct": all(r.get("correct") for r in solved)}
    print(record("ffo", repeats=args.repeats, budget_s=args.budget, results=report))


if __name__ == "__main__":
    main()
