"""Calls per second of the busiest quorvamod functions on a fixed set of
positions, each reported as a ratio to a trivial call of the same module
(REPRESENTATION(11)) timed in the same run, so figures from different
machines and builds compare.

    PYTHONPATH=<build dir> python3 bench/bench_quorvamod.py [--games N] [--seed S] [--output FILE]

Positions come from seeded random games played with the module itself; every
function sees the same positions in the same order.  Each figure is the best
of several rounds.  Output is one JSON document.
"""

import argparse
import json
import os
import platform
import random
import subprocess
import sys
import time

import quorvamod as q
from brakka.files import replacing


def start_board():
    b = bytearray(0 if 1 <= i // 10 <= 8 and 1 <= i % 10 <= 8 else 4 for i in range(100))
    b[44], b[45], b[54], b[55] = 1, 2, 2, 1
    return b


def random_positions(seed, games):
    """(board as bytes, colour to move, a legal move of that colour) before every move."""
    rng = random.Random(seed)
    positions = []
    for _ in range(games):
        b, colour = start_board(), 2
        while True:
            legal = q.LISTE_JOUABLES(b, colour)
            if not legal:
                colour ^= 3
                legal = q.LISTE_JOUABLES(b, colour)
                if not legal:
                    break
            move = rng.choice(legal)
            positions.append((bytes(b), colour, move))
            q.JOUER_COUP(b, move, colour)
            colour ^= 3
    return positions


def best_rate(run, calls, rounds):
    """Best calls per second over `rounds` runs; `run` returns its own elapsed ns."""
    best = min(run() for _ in range(rounds))
    return calls * 1e9 / best


def timed(loop):
    def run():
        start = time.perf_counter_ns()
        loop()
        return time.perf_counter_ns() - start
    return run


def measure(positions, rounds):
    boards = [bytearray(p[0]) for p in positions]
    colours = [p[1] for p in positions]
    moves = [p[2] for p in positions]
    n = len(positions)
    rep, lj, pp, cu, de, jc = (q.REPRESENTATION, q.LISTE_JOUABLES, q.PARAMETRES_POS, q.CLE_UNIQUE, q.DEFINITIFS,
                               q.JOUER_COUP)

    def baseline():
        for _ in boards:
            rep(11)

    def liste_jouables():
        for b, c in zip(boards, colours):
            lj(b, c)

    def parametres_pos():
        for b in boards:
            pp(b)

    def cle_unique():
        for b in boards:
            cu(b)

    def definitifs():
        for b in boards:
            de(b)

    def jouer_coup():
        # Each round plays on fresh copies, made before the clock starts.
        copies = [bytearray(p[0]) for p in positions]
        start = time.perf_counter_ns()
        for b, m, c in zip(copies, moves, colours):
            jc(b, m, c)
        return time.perf_counter_ns() - start

    rates = {"REPRESENTATION": best_rate(timed(baseline), n, rounds)}
    rates["LISTE_JOUABLES"] = best_rate(timed(liste_jouables), n, rounds)
    rates["JOUER_COUP"] = best_rate(jouer_coup, n, rounds)
    rates["PARAMETRES_POS"] = best_rate(timed(parametres_pos), n, rounds)
    rates["CLE_UNIQUE"] = best_rate(timed(cle_unique), n, rounds)
    rates["DEFINITIFS"] = best_rate(timed(definitifs), n, rounds)
    return rates


def commit_hash():
    try:
        out = subprocess.run(["git", "rev-parse", "HEAD"], cwd=os.path.dirname(os.path.abspath(__file__)),
                             capture_output=True, text=True, check=True)
        return out.stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--games", type=int, default=40, help="random games to draw positions from")
    parser.add_argument("--seed", type=int, default=2024, help="seed of the random games")
    parser.add_argument("--rounds", type=int, default=7, help="timed rounds per function (best is kept)")
    parser.add_argument("--output", help="also write the JSON document to this file")
    args = parser.parse_args()

    positions = random_positions(args.seed, args.games)
    rates = measure(positions, args.rounds)
    baseline = rates["REPRESENTATION"]
    report = {
        "benchmark": "quorvamod",
        "commit": commit_hash(),
        "machine": {"cpu": cpu_model(), "arch": platform.machine(), "logical_cpus": os.cpu_count(),
                    "python": sys.version.split()[0], "platform": platform.platform()},
        "module": q.__file__,
        "seed": args.seed,
        "positions": len(positions),
        "rounds": args.rounds,
        "baseline": {"function": "REPRESENTATION(11)", "calls_per_second": round(baseline)},
        "results": {name: {"calls_per_second": round(rate), "ratio_to_baseline": round(rate / baseline, 3)}
                    for name, rate in rates.items() if name != "REPRESENTATION"},
    }
    text = json.dumps(report, indent=2)
    print(text)
    if args.output:
        with replacing(args.output) as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
