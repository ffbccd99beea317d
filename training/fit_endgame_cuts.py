"""Fits the endgame's selective cuts (probcut): how far a shallow search's value lies from
the exact score, by number of empty squares n and shallow depth d.

The endgame's selective tests (engine/endgame/solve.cpp) decide a node by the shallow
search of engine/midgame/shallow_search.hpp: at depth d its value v estimates the exact
score s as v + bias(n, d), with the error's standard deviation sigma(n, d).  This script
measures both on positions of held-out game records (WTHOR games of 2024, which the
network was not trained on): it solves them exactly at 14..24 empty squares and runs the
shallow searches at depths 0..8, both with the batch tool `brakka_train` (solve,
shallow), then fits

    sigma(n, d) = exp(a + b n + c d)     (least squares on log sigma of the cells)
    bias(n, d)  = the cell's mean of s - v, shrunk to 0 where the cell says little

and writes engine/endgame/selective_cuts.hpp, which the engine includes.  The shallow
search's values are the network's: rerun this script whenever the network (data/brakkamod.dat.xz)
or the shallow search changes, and commit the header it writes.

    python training/fit_endgame_cuts.py [--threads 3] [--per-count N]

Each step keeps its output under training/work/cuts/ and is skipped when that exists, so an
interrupted run resumes; about 10 minutes on 3 threads.
"""

from __future__ import annotations

import argparse
import json
import lzma
import math
import pathlib
import subprocess
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
WORK = ROOT / "training" / "work" / "cuts"
TOOL = ROOT / "build" / "training" / "brakka_train"
HEADER = ROOT / "engine" / "endgame" / "selective_cuts.hpp"
GAMES = ROOT.parent / "shared" / "data" / "games-wthor.txt.xz"
HELD_OUT_YEAR = "2024"

MIN_EMPTIES, MAX_EMPTIES = 14, 24
MAX_DEPTH = 8
# Fewer positions where solving costs more.
PER_COUNT = {n: 400 if n <= 20 else 250 if n <= 22 else 150 if n <= 23 else 60
             for n in range(MIN_EMPTIES, MAX_EMPTIES + 1)}

RECORD = np.dtype([("player", "<u8"), ("opponent", "<u8"), ("game", "<u4"), ("empties", "u1"),
                   ("moverFinal", "i1"), ("moveIndex", "u1"), ("blackToMove", "u1")])


def run(args: list[str]) -> None:
    print("+", " ".join(args), file=sys.stderr, flush=True)
    subprocess.run(args, check=True)


def weights_file() -> pathlib.Path:
    path = WORK / "brakkamod.dat"
    if not path.exists():
        path.write_bytes(lzma.decompress((ROOT / "data" / "brakkamod.dat.xz").read_bytes()))
    return path


def positions(per_count: float) -> dict[int, np.ndarray]:
    """Unique positions of the held-out games by empties count, up to PER_COUNT (times per_count) each."""
    files = {n: WORK / f"positions-{n}.bin" for n in range(MIN_EMPTIES, MAX_EMPTIES + 1)}
    if not all(f.exists() for f in files.values()):
        games = WORK / "games.txt"
        lines = [line for line in lzma.decompress(GAMES.read_bytes()).decode().splitlines()
                 if line.split()[-1] == HELD_OUT_YEAR]
        games.write_text("\n".join(lines) + "\n")
        records = WORK / "games.rec"
        run([str(TOOL), "games", str(games), str(records)])
        rec = np.fromfile(records, dtype=RECORD)
        rng = np.random.default_rng(20261216)
        for n, f in files.items():
            at = rec[rec["empties"] == n]
            keys = np.unique(np.stack([at["player"], at["opponent"]], axis=1), axis=0)
            take = min(len(keys), int(PER_COUNT[n] * per_count))
            keys[rng.choice(len(keys), size=take, replace=False)].astype("<u8").tofile(f)
    return {n: np.fromfile(f, dtype="<u8").reshape(-1, 2) for n, f in files.items()}


def tool_output(kind: str, raw: pathlib.Path, out: pathlib.Path, threads: int, *extra: str) -> None:
    """Runs one batch of the tool unless its output exists; a cut-short run leaves none."""
    if out.exists():
        return
    part = out.with_name(out.name + ".part")
    run([str(TOOL), kind, str(raw), str(part), "--weights", str(weights_file()), "--threads", str(threads), *extra])
    part.rename(out)


def labels(pos: dict[int, np.ndarray], threads: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Empties, exact scores and the shallow values by depth (rows) of every position."""
    for n in pos:
        tool_output("solve", WORK / f"positions-{n}.bin", WORK / f"exact-{n}.i8", threads)
    every = WORK / "positions.bin"
    if not every.exists():
        np.concatenate(list(pos.values())).astype("<u8").tofile(every)
    values = []
    for d in range(MAX_DEPTH + 1):
        out = WORK / f"shallow-{d}.f32"
        tool_output("shallow", every, out, threads, "--depth", str(d))
        values.append(np.fromfile(out, dtype="<f4"))
    exact = np.concatenate([np.fromfile(WORK / f"exact-{n}.i8", dtype="i1") for n in pos]).astype(np.float64)
    empties = np.concatenate([np.full(len(p), n) for n, p in pos.items()])
    return empties, exact, np.stack(values).astype(np.float64)


def fit(empties: np.ndarray, exact: np.ndarray, values: np.ndarray) -> dict:
    cells = []
    for n in range(MIN_EMPTIES, MAX_EMPTIES + 1):
        at = empties == n
        for d in range(MAX_DEPTH + 1):
            error = exact[at] - values[d][at]
            cells.append({"n": n, "d": d, "count": int(at.sum()), "bias": float(error.mean()),
                          "sigma": float(error.std(ddof=1))})
    a = np.array([[1.0, c["n"], c["d"]] for c in cells])
    w = np.sqrt([c["count"] for c in cells])
    y = np.log([c["sigma"] for c in cells])
    coef, *_ = np.linalg.lstsq(a * w[:, None], y * w, rcond=None)
    return {"cells": cells, "log_sigma": [float(x) for x in coef]}


def write_header(result: dict) -> None:
    a, b, c = result["log_sigma"]
    rows = []
    for n in range(MIN_EMPTIES, 61):
        sigma = [math.exp(a + b * n + c * d) for d in range(MAX_DEPTH + 1)]
        rows.append("    {" + ", ".join(f"{s:.3f}f" for s in sigma) + "},  // " + str(n))
    bias_rows = []
    by_cell = {(c_["n"], c_["d"]): c_ for c_ in result["cells"]}
    for n in range(MIN_EMPTIES, 61):
        cell = [by_cell.get((min(n, MAX_EMPTIES), d)) for d in range(MAX_DEPTH + 1)]
        # A cell's bias counts only where it stands out from its own noise.
        bias = [x["bias"] if abs(x["bias"]) > 2.0 * x["sigma"] / math.sqrt(x["count"]) else 0.0 for x in cell]
        bias_rows.append("    {" + ", ".join(f"{v:.2f}f" for v in bias) + "},  // " + str(n))
    text = f"""// generated by training/fit_endgame_cuts.py; do not edit.  Rerun it when the network or
// the shallow search changes.
//
// The selective tests' error model: the exact score s of a position with n empty squares
// (SELECTIVE_CUT_MIN_EMPTIES..60) is estimated from the shallow search's value v at depth d
// (0..{MAX_DEPTH}) as v + SELECTIVE_BIAS[n - min][d], with standard deviation
// SELECTIVE_SIGMA[n - min][d] = exp({a:.4f} + {b:.4f} n + {c:.4f} d) (fitted on {MIN_EMPTIES}..{MAX_EMPTIES};
// beyond {MAX_EMPTIES} the formula is extrapolated and the bias is that of {MAX_EMPTIES}).
#pragma once

namespace brakka {{

inline constexpr int SELECTIVE_CUT_MIN_EMPTIES = {MIN_EMPTIES};
inline constexpr int SELECTIVE_CUT_MAX_DEPTH = {MAX_DEPTH};

inline constexpr float SELECTIVE_SIGMA[{61 - MIN_EMPTIES}][{MAX_DEPTH + 1}] = {{
{chr(10).join(rows)}
}};

inline constexpr float SELECTIVE_BIAS[{61 - MIN_EMPTIES}][{MAX_DEPTH + 1}] = {{
{chr(10).join(bias_rows)}
}};

}}  // namespace brakka
"""
    HEADER.write_text(text)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=3)
    parser.add_argument("--per-count", type=float, default=1.0, help="scales the positions per empties count")
    options = parser.parse_args()
    if not TOOL.exists():
        sys.exit(f"{TOOL} is missing: build it with training/pipeline.py tool")
    WORK.mkdir(parents=True, exist_ok=True)
    empties, exact, values = labels(positions(options.per_count), options.threads)
    result = fit(empties, exact, values)
    (WORK / "fit.json").write_text(json.dumps(result, indent=1))
    print(f"{'n':>3} " + " ".join(f"{'d' + str(d):>11}" for d in range(MAX_DEPTH + 1)))
    for n in range(MIN_EMPTIES, MAX_EMPTIES + 1):
        cells = [c for c in result["cells"] if c["n"] == n]
        print(f"{n:>3} " + " ".join(f"{c['sigma']:5.2f}{c['bias']:+6.2f}" for c in cells))
    print("log sigma = %.4f + %.4f n + %.4f d" % tuple(result["log_sigma"]))
    write_header(result)


if __name__ == "__main__":
    main()
