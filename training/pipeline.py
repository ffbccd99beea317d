"""The training pipeline of the evaluation network "brakkamod.dat", step by step.

    python training/pipeline.py [STEP ...] [--work DIR] [--threads N]

Each step is a function of one module of training/steps/; STEPS below, and `--help`, list
them.  Each skips what is already on disk, so an interrupted run resumes where it stopped;
training/README.md says what each makes.

With no step given the first round runs up to its export (work/round-1.dat), then the
second round relabels and runs features, train and export again (work/stages-2/,
work/round-2.dat), then the third adds the branch positions and runs solve, features, train
and export (work/stages-3/, work/round-3.dat), and the fourth and fifth add more of them
(work/stages-4/, work/round-4.dat; work/stages-5/ and the final files).  A sixth round
(deeplabel, features, train, export with --round 6: work/stages-6/, work/round-6.dat)
retrains stage 3 on the deep labels; it is an experiment, not shipped.  Single steps belong
to the round --round names (default: the fifth).

Needs numpy; `train` needs PyTorch (pip install '.[train]').
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
import textwrap
import time

# The steps and the modules they run (training_loop, weights_file) are found beside this file.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from steps import branch, export, features, games, quality, search_labels, selection, solve, train  # noqa: E402
from steps.work import DEFAULT_WORK, LAST_ROUND, ROUNDS, Work, log, tool  # noqa: E402

# One row per step: its name on the command line, its function, and its help.
STEPS = {
    "tool": (tool, "builds the batch tool brakka_train (C++ engine core, no Python)"),
    "unpack": (games.unpack, "game files from ../shared/data, without the held-out games (WTHOR 2024)"),
    "selfplay": (games.selfplay, "the engine's own games from the XOT openings, drawn with randomness"),
    "records": (games.records, "every position of every game, with its game, side and final score"),
    "select": (selection.select, "unique positions (by canonical form), the positions to solve exactly, "
                                 "the continuation labels of the others"),
    "solve": (solve.solve, "exact scores of the selected positions, in chunks"),
    "quality": (quality.quality, "how far the continuation labels are from exact scores"),
    "features": (features.features, "pattern codes and features of every training position, per stage"),
    "train": (train.train, "the ten stage networks (PyTorch), several at once, one thread each"),
    "export": (export.export, "the weights file, written with training/weights_file.py"),
    "relabel": (search_labels.relabel, "(second round) search values, with the first round's network, of the "
                                       "positions between 18 and 27 empties that have no exact score"),
    "deeplabel": (search_labels.deeplabel, "(sixth round) the same positions searched deeper with the fifth "
                                           "round's network"),
    "pack": (search_labels.pack, "the finished deep labels, compressed into training/labels/ (committed)"),
    "branch": (branch.branch, "(rounds 3 to 5) positions near the games' own at 8-16 empties, drawn with the "
                              "previous round's network; `solve` in that round gives their exact scores (and in "
                              "the third, those of stage 5's game positions)"),
}
FIRST_ROUND = ("tool", "unpack", "selfplay", "records", "select", "solve", "quality", "features", "train", "export")


def plan(steps: list[str], round_number: int) -> list[tuple[int, str]]:
    """(round, step) in the order they run: the steps given, in that round, or every round."""
    if steps:
        return [(round_number, step) for step in steps]
    return ([(1, step) for step in FIRST_ROUND] + [(2, step) for step in ("relabel", "features", "train", "export")]
            + [(r, step) for r in (3, 4, 5) for step in ("branch", "solve", "features", "train", "export")])


def steps_help() -> str:
    rows = [textwrap.fill(text, 90, initial_indent=f"  {name:<10} ", subsequent_indent=" " * 13)
            for name, (_, text) in STEPS.items()]
    return "steps:\n" + "\n".join(rows)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0], epilog=steps_help(),
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("steps", nargs="*")
    parser.add_argument("--work", type=pathlib.Path, default=DEFAULT_WORK)
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--weights", type=pathlib.Path, help="network for move ordering (default: bootstrap)")
    parser.add_argument("--round", type=int, default=ROUNDS, choices=range(1, LAST_ROUND + 1),
                        help="the round single steps belong to (default: the fifth, whose export is shipped)")
    args = parser.parse_args()
    unknown = [step for step in args.steps if step not in STEPS]
    if unknown:
        sys.exit(f"unknown step {unknown[0]}")
    for round_number, step in plan(args.steps, args.round):
        work = Work(args.work, args.threads, args.weights, round_number)
        started = time.time()
        log(f"{step} ...")
        STEPS[step][0](work)
        log(f"{step}: {time.time() - started:.0f} s")


if __name__ == "__main__":
    main()
